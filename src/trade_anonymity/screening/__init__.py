"""Screening jobs: every trade of a file screened against a population, with the run's
outputs, summary and record.

``run(ScreeningOptions(trades=..., ...))`` is the whole of ``trade-anonymity assess``
without its argument parsing: it gives the run's exit status (``status``) and raises
``UnusableInput`` for an input it cannot use or an output it cannot write. The modules
beside it hold the pieces other callers share: the counts (``summary``), outputs written
whole and together (``atomic``), populations and saved indexes (``population``), worker
threads and processes (``workers``), the columnar path's results (``columnar``), messages
on standard error (``messages``), signals (``interrupts``) and exit statuses (``status``).
"""

from trade_anonymity.screening.options import ScreeningOptions, Strategy

__all__ = ["ScreeningOptions", "Strategy", "run"]


def run(job: ScreeningOptions) -> int:
    """The screening job's run (``screening.job.run``): its exit status."""
    from trade_anonymity.screening import job as job_module

    return job_module.run(job)
