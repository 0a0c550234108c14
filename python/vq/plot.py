"""Plots of stability results and of the measured series (matplotlib, drawn off-screen).

    fig = vq.plot.sigma_tau({"channel 1": r1, "channel 2": r2}, out="adev.png")
    fig = vq.plot.time_series([s1, s2], out="phase.png")
"""

import matplotlib

matplotlib.use("Agg")  # files, not windows: works on machines without a display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

__all__ = ["sigma_tau", "time_series"]

_NAMES = {"adev": "Allan deviation", "oadev": "overlapping Allan deviation", "mdev": "modified Allan deviation",
          "tdev": "time deviation", "hdev": "Hadamard deviation", "ohdev": "overlapping Hadamard deviation",
          "totdev": "total deviation", "mtotdev": "modified total deviation", "ttotdev": "time total deviation",
          "htotdev": "Hadamard total deviation", "theo1": "Theo1 deviation", "mtie": "maximum time interval error",
          "tierms": "TIE rms", "pdev": "parabolic deviation"}
# TDEV, TTOTDEV, MTIE and TIE rms are times in seconds; every other deviation is a
# fractional frequency, without a unit. One axis for both would put seconds on a scale of
# pure numbers.
_TIME_DEVIATIONS = frozenset(("tdev", "ttotdev", "mtie", "tierms"))
_LEGEND_OUTSIDE = dict(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize="small")


def _items(results):
    return list(results.items()) if isinstance(results, dict) else list(results)


def _axis_label(names, unit):
    if len(names) == 1:
        return "%s %s" % (_NAMES.get(next(iter(names)), next(iter(names))), unit)
    return "deviation %s" % unit


def _draw(ax, items):
    """The points of `items` with at least two terms; returns how many were left out: a
    deviation from one term has no confidence interval and says little."""
    left_out = 0
    for label, r in items:
        terms = np.asarray(r.terms)
        keep = terms >= 2
        left_out += int(np.count_nonzero(~keep))
        if not keep.any():
            continue
        taus, devs = np.asarray(r.taus)[keep], np.asarray(r.devs)[keep]
        err = np.vstack([devs - np.asarray(r.lower)[keep], np.asarray(r.upper)[keep] - devs])
        ax.errorbar(taus, devs, yerr=err, marker="o", markersize=4, capsize=3, linewidth=1, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.grid(True, which="both", alpha=0.3)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(**_LEGEND_OUTSIDE)
    return left_out


def sigma_tau(results, out=None, title=None, size=(8, 6), dpi=100):
    """Log-log sigma-tau plot of several results, with the confidence intervals as
    error bars. `results`: {label: Result} or [(label, Result)].

    TDEV, TTOTDEV, MTIE and TIE rms, in seconds, get an axis of their own below the
    dimensionless deviations.
    Points of a single term are left out (the figure says how many); the legend stands
    beside the data, not on it."""
    items = [(label, r) for label, r in _items(results) if len(r)]
    groups = [[(label, r) for label, r in items if r.name not in _TIME_DEVIATIONS],
              [(label, r) for label, r in items if r.name in _TIME_DEVIATIONS]]
    groups = [g for g in groups if g] or [[]]
    fig, axes = plt.subplots(len(groups), 1, figsize=(size[0], size[1] * (1 + 0.6 * (len(groups) - 1))), dpi=dpi,
                             sharex=True, squeeze=False)
    left_out = 0
    for ax, group in zip(axes[:, 0], groups):
        left_out += _draw(ax, group)
        names = {r.name for _, r in group}
        in_seconds = bool(names) and names <= _TIME_DEVIATIONS
        ax.set_ylabel(_axis_label(names, "(s)" if in_seconds else "(dimensionless)") if names else "deviation")
    axes[-1, 0].set_xlabel("averaging time tau (s)")
    if title:
        axes[0, 0].set_title(title)
    if left_out:
        fig.text(0.01, 0.005, "%d point%s of a single term left out" % (left_out, "" if left_out == 1 else "s"),
                 fontsize="small", ha="left", va="bottom")
    # The error bars' level, as the tables state it.
    levels = sorted({round(100 * getattr(r, "ci", 0.682689492137086), 2) for _, r in items})
    if levels:
        fig.text(0.99, 0.005, "error bars: %s %% confidence" % " %, ".join("%g" % v for v in levels),
                 fontsize="small", ha="right", va="bottom")
    fig.tight_layout(rect=(0, 0.03 if left_out or levels else 0, 1, 1))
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
        # A column file's series has no channel.
        ax.plot(s.t - np.nanmin(s.t), s.values, linewidth=0.8, label="channel %d" % s.channel if s.channel else "data")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("time error x (s)" if kinds == {"phase"} else "fractional frequency y" if kinds == {"freq"}
                  else "x (s) / y")
    ax.grid(True, alpha=0.3)
    if title:
        ax.set_title(title)
    if series_list:
        ax.legend(**_LEGEND_OUTSIDE)
    fig.tight_layout()
    if out is not None:
        fig.savefig(out)
    return fig
