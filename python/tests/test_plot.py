"""Sigma-tau plots as a metrologist prints them: TDEV (seconds) apart from the
dimensionless deviations, no point of a single term, the legend off the data; and the
command line's list of deviations."""

import numpy as np
import pytest

import vq.__main__ as cli
import vq.plot
import vq.stability as st


def result(name, terms):
    taus = np.array([0.01, 0.02, 0.04, 0.08][:len(terms)])
    devs = np.full(len(terms), 1e-11)
    return st.Result.from_columns(name, {"tau": taus, "dev": devs, "lower": devs / 2, "upper": devs * 2,
                                         "terms": terms})


def drawn_points(ax):
    return sum(len(bars.lines[0].get_xdata()) for bars in ax.containers)


# (results, y labels from the top, points drawn per axis, single-term note)
PLOTS = [
    ({"oadev": result("oadev", [9, 5, 3])}, ["overlapping Allan deviation (dimensionless)"], [3], None),
    ({"tdev": result("tdev", [9, 5, 3])}, ["time deviation (s)"], [3], None),
    ({"oadev": result("oadev", [9, 5]), "mdev": result("mdev", [9, 5]), "tdev": result("tdev", [9, 5])},
     ["deviation (dimensionless)", "time deviation (s)"], [4, 2], None),
    ({"oadev": result("oadev", [9, 5]), "mtie": result("mtie", [9, 5]), "tierms": result("tierms", [9, 5])},
     ["overlapping Allan deviation (dimensionless)", "deviation (s)"], [2, 4], None),
    ({"ttotdev": result("ttotdev", [9, 5, 3])}, ["time total deviation (s)"], [3], None),
    ({"adev": result("adev", [9, 2, 1, 1])}, ["Allan deviation (dimensionless)"], [2], "2 points of a single term"),
    ({"adev": result("adev", [1])}, ["Allan deviation (dimensionless)"], [0], "1 point of a single term"),
]


@pytest.mark.parametrize("results, labels, points, note", PLOTS)
def test_sigma_tau_axes_points_and_legend(results, labels, points, note):
    fig = vq.plot.sigma_tau(results)
    axes = fig.axes
    assert [ax.get_ylabel() for ax in axes] == labels
    assert [drawn_points(ax) for ax in axes] == points
    texts = " ".join(t.get_text() for t in fig.texts if not t.get_text().startswith("error bars"))
    assert (note in texts) if note else not texts
    fig.canvas.draw()
    for ax in axes:
        legend = ax.get_legend()
        if legend is None:
            continue
        # Beside the data, and inside the picture.
        box, frame = legend.get_window_extent(), ax.get_window_extent()
        assert box.x0 >= frame.x1 and box.x1 <= fig.bbox.x1


@pytest.mark.parametrize("text, expected", [
    ("oadev", ["oadev"]),
    ("oadev,mdev", ["oadev", "mdev"]),
    ("oadev, tdev,oadev", ["oadev", "tdev"]),
    ("all", list(st.DEVIATIONS)),
])
def test_deviation_lists_as_vqtool_takes_them(text, expected):
    assert cli._deviation_list(text) == expected


def test_an_unknown_deviation_is_refused_by_name(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["plot", "x.txt", "--dev", "oadev,xdev"])
    assert stop.value.code == 2 and "'xdev'" in capsys.readouterr().err


def test_plot_command_with_a_list_of_deviations(recording, tmp_path):
    path, _lines = recording
    out = tmp_path / "devs.png"
    assert cli.main(["plot", str(path), "--channel", "1", "--dev", "oadev,tdev", "--out", str(out)]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_table_of_several_channels_names_each_curve(tmp_path, monkeypatch):
    table = tmp_path / "t.csv"
    table.write_text("deviation,tau,dev,lower,upper,terms,edf,alpha,noise,channel,ci,origin\n"
                     "oadev,0.01,1e-10,9e-11,1.1e-10,400,390.0,0,White FM,1,0.683,identified\n"
                     "oadev,0.01,2e-10,1.9e-10,2.1e-10,400,390.0,0,White FM,2,0.683,identified\n"
                     "oadev,0.02,1e-10,9e-11,1.1e-10,200,190.0,0,White FM,2,0.683,nearest\n")
    drawn = {}
    monkeypatch.setattr(vq.plot, "sigma_tau", lambda results, **kw: drawn.update(results))
    assert cli.main(["plot-table", str(table), "--out", str(tmp_path / "p.png")]) == 0
    assert sorted(drawn) == ["channel 1 oadev", "channel 2 oadev"]
    assert list(drawn["channel 2 oadev"].devs) == [2e-10, 1e-10]
    assert drawn["channel 2 oadev"].noise_origin == ["identified", "nearest"]


def test_the_error_bars_level_is_stated():
    x = np.cumsum(np.random.default_rng(4).normal(0, 1e-11, 2048))
    fig = vq.plot.sigma_tau({"usual": st.oadev(x), "wide": st.mdev(x, ci=0.95)})
    texts = [t.get_text() for t in fig.texts]
    assert "error bars: 68.27 %, 95 % confidence" in texts, texts


def test_plot_command_on_a_column_file(tmp_path):
    data = tmp_path / "lab.txt"
    data.write_text("".join("%d %.6e\n" % (i, v) for i, v in
                            enumerate(np.random.default_rng(2).normal(1e-12, 1e-13, 512))))
    out, series = tmp_path / "adev.png", tmp_path / "y.png"
    assert cli.main(["plot", str(data), "--data", "freq", "--dev", "oadev,mdev", "--ci", "0.95", "--out", str(out),
                     "--time", str(series)]) == 0
    assert out.stat().st_size > 0 and series.stat().st_size > 0
    bad = tmp_path / "bad.txt"
    bad.write_text("1\n2\nthree\n")
    assert cli.main(["plot", str(bad), "--data", "phase", "--tau0", "1", "--out", str(out)]) == 1
    assert cli.main(["plot", str(bad), "--tau0", "1", "--out", str(out)]) == 2
