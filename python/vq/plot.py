"""Plots of stability results and of the measured series (matplotlib, drawn off-screen).

    fig = vq.plot.sigma_tau({"channel 1": r1, "channel 2": r2}, out="adev.png")
    fig = vq.plot.time_series([s1, s2], out="phase.png")
"""

import matplotlib

matplotlib.use("Agg")  # files, not windows: works on machines without a display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

__all__ = ["sigma_tau", "time_series"]

_LABELS = {"adev": "Allan deviation", "oadev": "overlapping Allan deviation", "mdev": "modified Allan deviation",
           "tdev": "time deviation (s)", "hdev": "Hadamard deviation", "ohdev": "overlapping Hadamard deviation",
           "totdev": "total deviation"}


def _items(results):
    return list(results.items()) if isinstance(results, dict) else list(results)


def sigma_tau(results, out=None, title=None, size=(8, 6), dpi=100):
    """Log-log sigma-tau plot of several results in one figure, with the confidence
    intervals as error bars. `results`: {label: Result} or [(label, Result)]."""
    fig, ax = plt.subplots(figsize=size, dpi=dpi)
    names = set()
    for label, r in _items(results):
        if len(r) == 0:
            continue
        names.add(r.name)
        err = np.vstack([r.devs - r.lower, r.upper - r.devs])
        ax.errorbar(r.taus, r.devs, yerr=err, marker="o", markersize=4, capsize=3, linewidth=1, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("averaging time tau (s)")
    ax.set_ylabel(_LABELS.get(names.pop(), "deviation") if len(names) == 1 else "deviation")
    ax.grid(True, which="both", alpha=0.3)
    if title:
        ax.set_title(title)
    if ax.get_legend_handles_labels()[0]:
        ax.legend()
    fig.tight_layout()
    if out is not None:
        fig.savefig(out)
    return fig


def time_series(series_list, out=None, title=None, size=(8, 6), dpi=100):
    """Time error x(t) or fractional frequency y(t) of several Series against time;
    gaps stay gaps (NaN breaks the line)."""
    fig, ax = plt.subplots(figsize=size, dpi=dpi)
    kinds = set()
    for s in series_list:
        kinds.add(s.data_type)
        ax.plot(s.t - np.nanmin(s.t), s.values, linewidth=0.8, label="channel %d" % s.channel)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("time error x (s)" if kinds == {"phase"} else "fractional frequency y" if kinds == {"freq"}
                  else "x (s) / y")
    ax.grid(True, alpha=0.3)
    if title:
        ax.set_title(title)
    if series_list:
        ax.legend()
    fig.tight_layout()
    if out is not None:
        fig.savefig(out)
    return fig
