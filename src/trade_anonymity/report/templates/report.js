// Sorting and filtering of the blocked trades' table; the page reads the same without it.
(function () {
  "use strict";
  var table = document.getElementById("trades");
  if (!table) {
    return;
  }
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  var texts = rows.map(function (row) { return row.textContent.toLowerCase(); });
  var order = rows.map(function (_, index) { return index; });
  var headers = Array.prototype.slice.call(table.tHead.rows[0].cells);
  var filter = document.getElementById("filter");
  var levelFilter = document.getElementById("level-filter");
  var matchCount = document.getElementById("match-count");

  // Rank of each level, as the table is first ordered.
  var severity = JSON.parse(table.getAttribute("data-severity"));

  function key(row, column, kind) {
    if (kind === "level") {
      return severity[row.getAttribute("data-level")];
    }
    var cell = row.cells[column];
    if (kind === "number") {
      var value = parseFloat(cell.hasAttribute("data-value") ?
        cell.getAttribute("data-value") : cell.textContent);
      return isNaN(value) ? -Infinity : value;
    }
    return cell.textContent.trim().toLowerCase();
  }

  function sortBy(column, descending) {
    var kind = headers[column].getAttribute("data-sort");
    var numeric = kind !== "text";
    var keys = rows.map(function (row) { return key(row, column, kind); });
    order.sort(function (a, b) {
      var x = keys[a], y = keys[b];
      var cmp = numeric ? x - y : x.localeCompare(y);
      if (descending) {
        cmp = -cmp;
      }
      return cmp !== 0 ? cmp : a - b;
    });
    var fragment = document.createDocumentFragment();
    order.forEach(function (index) { fragment.appendChild(rows[index]); });
    body.appendChild(fragment);
    headers.forEach(function (header, index) {
      if (index === column) {
        header.setAttribute("aria-sort", descending ? "descending" : "ascending");
      } else {
        header.removeAttribute("aria-sort");
      }
    });
  }

  headers.forEach(function (header, column) {
    var button = document.createElement("button");
    button.type = "button";
    button.title = "Sort by this column";
    while (header.firstChild) {
      button.appendChild(header.firstChild);
    }
    header.appendChild(button);
    button.addEventListener("click", function () {
      sortBy(column, header.getAttribute("aria-sort") === "ascending");
    });
  });

  function applyFilter() {
    var query = filter.value.trim().toLowerCase();
    var level = levelFilter.value;
    var shown = 0;
    rows.forEach(function (row, index) {
      var visible = (!level || row.getAttribute("data-level") === level) &&
        (!query || texts[index].indexOf(query) !== -1);
      row.hidden = !visible;
      if (visible) {
        shown += 1;
      }
    });
    matchCount.textContent = shown.toLocaleString("en") + " of " +
      rows.length.toLocaleString("en") + " rows";
  }

  filter.addEventListener("input", applyFilter);
  levelFilter.addEventListener("change", applyFilter);
  document.getElementById("controls").hidden = false;
  applyFilter();
})();
