# Set-up commands: `make demo` runs the main job, `make test` runs the test suite.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
BUILD  := build
SOURCES := $(shell find src tests/native third_party -type f) CMakeLists.txt pyproject.toml
STAMP  := $(VENV)/.installed
ASAN_BUILD := $(BUILD)/sanitize

.PHONY: all install test native-test pytest demo bench sanitize test-pythons lint clean

# Newer CPython versions present on the machine (pyenv's or on PATH), for test-pythons.
EXTRA_PYTHONS ?= $(shell for v in 3.12 3.13 3.14 3.15; do \
  for p in $${PYENV_ROOT:-$$HOME/.pyenv}/versions/$$v*/bin/python$$v $$(command -v python$$v); do \
    [ -x "$$p" ] && "$$p" -c pass 2>/dev/null && { echo "$$p"; break; }; \
  done; done)

all: install

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10" "cmake>=3.21" ninja

# Reinstalls (incrementally, from the kept build folder) whenever a source changes.
$(STAMP): $(VPY) $(SOURCES)
	$(VPY) -m pip install --quiet --no-build-isolation -Cbuild-dir=$(BUILD)/wheel ".[test]"
	touch $@

install: $(STAMP)

native-test: $(VPY)
	$(VENV)/bin/cmake -S . -B $(BUILD)/native -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) -DTRADE_ANONYMITY_NATIVE_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)/native --target engine_tests
	$(BUILD)/native/engine_tests

pytest: $(STAMP)
	$(VPY) -m pytest $(PYTEST_ARGS)

test: native-test pytest

# The examples' trades include blocked ones, so the screening exits 1; only 2 (unusable
# input) fails the target.
demo: $(STAMP)
	$(VPY) examples/demo.py
	$(VENV)/bin/trade-anonymity assess examples/trades.jsonl --population examples/population.jsonl \
	  --output $(BUILD)/demo-assessments.jsonl || [ $$? -eq 1 ]

bench: $(STAMP)
	$(VPY) bench/run.py

# The whole suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
	  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
	  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_BUILD) --target _core
	TRADE_ANONYMITY_SANITIZED=1 PYTHONPATH=$(abspath $(ASAN_BUILD)) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(VPY) -m pytest $(PYTEST_ARGS)

# Format and static checks of the C++ (the tools come from PyPI into the venv).
lint: $(VPY)
	$(VPY) -m pip install --quiet clang-format clang-tidy
	$(VENV)/bin/cmake -S . -B $(BUILD)/lint -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) -DTRADE_ANONYMITY_NATIVE_TESTS=ON >/dev/null
	$(VENV)/bin/clang-format --dry-run -Werror src/engine/*.[ch]pp src/python/*.[ch]pp tests/native/*.cpp
	$(VENV)/bin/clang-tidy -p $(BUILD)/lint --quiet --warnings-as-errors='*' src/engine/*.cpp src/python/*.cpp

# The suite on every newer CPython the machine has, each in its own venv and build folder.
test-pythons:
	@for py in $(EXTRA_PYTHONS); do \
	  v=$$("$$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	  echo "== Python $$v ($$py)"; \
	  [ -x $(VENV)-$$v/bin/python ] || "$$py" -m venv $(VENV)-$$v || exit 1; \
	  $(VENV)-$$v/bin/python -m pip install --quiet --upgrade pip "scikit-build-core>=0.10" "cmake>=3.21" ninja && \
	  $(VENV)-$$v/bin/python -m pip install --quiet --no-build-isolation -Cbuild-dir=$(BUILD)/wheel-$$v ".[test]" && \
	  $(VENV)-$$v/bin/python -m pytest -q $(PYTEST_ARGS) || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(VENV) $(VENV)-3.*
