"""Plots of stability results and of the measured series (matplotlib, drawn off-screen).

    fig = vq.plot.sigma_tau({"channel 1": r1, "channel 2": r2}, out="adev.png")
    fig = vq.plot.time_series([s1, s2], out="phase.png")
    fig = vq.plot.spectrum({"channel 1": vq.stability.psd(x, tau0=0.01, nominal=10e6)}, out="psd.png")
    fig = vq.plot.hat(vq.stability.cornered_hat(pairs, tau0=0.01), out="hat.png")
"""

import matplotlib

matplotlib.use("Agg")  # files, not windows: works on machines without a display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

__all__ = ["sigma_tau", "time_series", "spectrum", "hat"]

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
    return _finish(fig, ax, title, bool(series_list), out)


def _finish(fig, ax, title, legend, out):
    """Title, the legend beside the data, layout, and the file where one is asked for."""
    if title:
        ax.set_title(title)
    if legend:
        ax.legend(**_LEGEND_OUTSIDE)
    fig.tight_layout()
    if out is not None:
        fig.savefig(out)
    return fig


_QUANTITIES = {"sy": ("fractional-frequency noise S_y (1/Hz)", "sy"), "sx": ("time-error noise S_x (s²/Hz)", "sx"),
               "sphi": ("phase noise S_φ (rad²/Hz)", "sphi"), "L": ("single-sideband phase noise L(f) (dBc/Hz)", "L")}


def _band_curve(band, f, quantity, nominal):
    """The fitted power law h f^alpha of S_y, as the quantity plotted."""
    sy = band.h * f ** band.alpha
    if quantity == "sy":
        return sy
    sx = sy / (2 * np.pi * f) ** 2
    if quantity == "sx":
        return sx
    sphi = (2 * np.pi * nominal) ** 2 * sx
    return sphi if quantity == "sphi" else 10 * np.log10(sphi / 2)


def spectrum(spectra, out=None, title=None, quantity="auto", guides=True, size=(8, 6), dpi=100):
    """Phase-noise plot of several Spectrum results ({label: Spectrum} or [(label,
    Spectrum)]): log-log densities, or L(f) in dBc/Hz on a logarithmic frequency axis.
    quantity "sy", "sx", "sphi", "L", or "auto" (L where every spectrum has a nominal
    frequency, else S_y). The power law fitted per decade is drawn dashed over each
    spectrum and named; `guides` adds faint lines of the five power-law slopes."""
    items = _items(spectra)
    if quantity == "auto":
        quantity = "L" if items and all(sp.nominal for _, sp in items) else "sy"
    if quantity not in _QUANTITIES:
        raise ValueError("quantity must be one of %s or 'auto', got %r" % (", ".join(_QUANTITIES), quantity))
    label_text, field = _QUANTITIES[quantity]
    fig, ax = plt.subplots(figsize=size, dpi=dpi)
    for label, sp in items:
        values = getattr(sp, field)
        if values is None:
            raise ValueError("%s needs the nominal frequency: psd(..., nominal=Hz)" % quantity)
        line, = ax.plot(sp.f, values, linewidth=0.8, label=label)
        for band in sp.fit():
            f = np.geomspace(band.f_low, band.f_high, 16)
            ax.plot(f, _band_curve(band, f, quantity, sp.nominal), "--", color="black", linewidth=1.2)
            mid = np.sqrt(band.f_low * band.f_high)
            ax.annotate("%s\nh%+d=%.2g" % (band.noise, band.alpha, band.h),
                        (mid, _band_curve(band, np.array([mid]), quantity, sp.nominal)[0]),
                        textcoords="offset points", xytext=(0, 12), ha="center", fontsize="x-small")
    ax.set_xscale("log")
    if quantity != "L":
        ax.set_yscale("log")
    if guides and items:
        _slope_guides(ax, quantity)
    ax.set_xlabel("Fourier frequency f (Hz)")
    ax.set_ylabel(label_text)
    ax.grid(True, which="both", alpha=0.3)
    return _finish(fig, ax, title, bool(items), out)


def _slope_guides(ax, quantity):
    """Faint lines of the power-law noises' slopes through the middle of the axes."""
    (f0, f1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    fm = np.sqrt(f0 * f1)
    ym = (y0 + y1) / 2 if quantity == "L" else np.sqrt(y0 * y1)
    f = np.geomspace(f0, f1, 8)
    shift = 0 if quantity == "sy" else -2  # S_x, S_phi and L fall two powers faster than S_y
    for alpha in range(-2, 3):
        slope = alpha + shift
        y = ym + 10 * slope * np.log10(f / fm) if quantity == "L" else ym * (f / fm) ** slope
        ax.plot(f, y, color="grey", alpha=0.35, linewidth=0.7)
        # Named where the line leaves the axes' upper half on the right, or at the right edge.
        inside = [(fi, yi) for fi, yi in zip(f, y) if (yi <= y1 if quantity == "L" else yi <= y1) and yi >= ym]
        fi, yi = inside[-1] if inside else (f[-1], y[-1])
        ax.annotate("f^%d" % slope, (fi, yi), fontsize="x-small", color="grey", ha="right")
    ax.set_xlim(f0, f1)
    ax.set_ylim(y0, y1)


def hat(results, out=None, title=None, size=(8, 6), dpi=100):
    """Sigma-tau plot of the clocks separated by vq.stability.cornered_hat ({clock:
    Result}). A negative variance has no deviation to draw: it is shown as an open
    downward triangle at sqrt(-variance), its interval's upper bound as a bar, and the
    legend says so."""
    items = [(label, r) for label, r in _items(results) if len(r)]
    fig, ax = plt.subplots(figsize=size, dpi=dpi)
    any_negative = False
    for label, r in items:
        negative = np.asarray(getattr(r, "negative", np.zeros(len(r), bool)))
        keep = (np.asarray(r.terms) >= 2) & ~negative
        taus, devs = np.asarray(r.taus), np.asarray(r.devs)
        lower, upper = np.asarray(r.lower, float), np.asarray(r.upper, float)
        # Bounds below zero are negative variances too: drawn down to the axis.
        err = np.vstack([np.where(lower > 0, devs - lower, devs * 0.999), np.where(upper > 0, upper - devs, 0)])
        err = np.where(np.isfinite(err), np.maximum(err, 0), 0)
        bars = ax.errorbar(taus[keep], devs[keep], yerr=err[:, keep], marker="o", markersize=4, capsize=3,
                           linewidth=1, label=label)
        if negative.any():
            any_negative = True
            colour = bars.lines[0].get_color()
            ax.scatter(taus[negative], -devs[negative], marker="v", facecolors="none", edgecolors=colour, s=36)
            up = negative & (upper > 0)
            ax.scatter(taus[up], upper[up], marker="_", color=colour, s=60)
    if any_negative:
        ax.scatter([], [], marker="v", facecolors="none", edgecolors="black",
                   label="negative variance:\nsqrt(-variance); bar: upper bound")
    ax.set_xscale("log")
    ax.set_yscale("log")
    # The axis spans the values and upper bounds: a lower bound near zero (a quiet clock
    # among loud ones) runs off the bottom instead of squeezing every value into a corner.
    values = np.concatenate([np.abs(np.asarray(r.devs, float)) for _, r in items] or [np.zeros(0)])
    values = values[np.isfinite(values) & (values > 0)]
    if values.size:
        ax.set_ylim(bottom=values.min() / 4)
    ax.grid(True, which="both", alpha=0.3)
    names = {r.name for _, r in items}
    ax.set_ylabel(_axis_label(names, "(s)" if names and names <= _TIME_DEVIATIONS else "(dimensionless)")
                  if names else "deviation")
    ax.set_xlabel("averaging time tau (s)")
    return _finish(fig, ax, title, bool(items), out)
