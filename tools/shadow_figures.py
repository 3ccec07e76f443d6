#!/usr/bin/env python3
"""Shadow figures of a build on generated frames with known truth: the
deep-shadow offset (mean of a flat dark area of the output above its
BlackLevel, against the scene's truth), the exposure fit's black delta
(the truth is 0: the black flattening puts both exposures on one black),
and the linearity error of the patches at a ratio of 2, per frame and per
patch level over all frames (its mean: the systematic error).

    tools/shadow_figures.py [--seeds N] [--jobs N] [--level DN] [--ratios LIST]
                            [--keep DIR] [--option OPTION ...] [--sample-option OPTION ...] BUILD_DIR

BUILD_DIR holds lumaweave and lumaweave-sample; dcraw reads the outputs back
and exiftool their BlackLevel. Every ratio runs on all four line patterns,
RGGB and GBRG, seeds 1 .. N (default 2); --option passes an option to every
conversion (repeatable), --sample-option one to every generated shadow
frame (repeatable; "--sample-option=--drift --sample-option=0" for frames
without the row drift). Prints one line per frame and a summary per ratio.
"""
import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

from pixel_diff import read_raw  # the same dcraw read-back, beside this script

PATTERNS = ["BBdd", "dBBd", "ddBB", "BddB"]
OPTIONS = []  # passed to every conversion
SAMPLE_OPTIONS = []  # passed to every generated shadow frame
MARGIN = 12  # samples this close to the flat area's edges are left out


def run(argv, cwd=None):
    r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("%s failed (%d):\n%s%s" % (argv[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def read_truth(path):
    truth = {}
    for line in open(path):
        k, _, v = line.partition(" = ")
        truth[k.strip()] = v.strip()
    patches = []
    for i in range(int(truth["patch_count"])):
        f = truth["patch_%d" % i].split()
        patches.append(([int(v) for v in f[:4]], [float(v) for v in f[4:7]]))
    return truth, patches


def report_number(out, label):
    m = re.search(r"^" + re.escape(label) + r"\s*: (-?[0-9.]+)", out, re.M)
    return float(m.group(1)) if m else float("nan")


def site_color(gbrg, x, y):
    return (0, 1, 1, 2)[((y + gbrg) & 1) * 2 + (x & 1)]


def color_sums(a, w, gbrg, x0, y0, x1, y1):
    """Sum and count per colour over [x0, x1) x [y0, y1)."""
    s, n = [0, 0, 0], [0, 0, 0]
    for y in range(y0, y1):
        row = a[y * w + x0:y * w + x1]
        for k in range(2):
            c = site_color(gbrg, x0 + k, y)
            part = row[k::2]
            s[c] += sum(part)
            n[c] += len(part)
    return s, n


def convert(build, work, name, sample_args):
    d = os.path.join(work, name)
    os.makedirs(d)
    run([os.path.join(build, "lumaweave-sample")] + sample_args + ["in.dng"], cwd=d)
    out = run([os.path.join(build, "lumaweave")] + OPTIONS + ["in.dng"], cwd=d)
    truth, patches = read_truth(os.path.join(d, "in.truth"))
    w, h, a = read_raw(os.path.join(d, "in.DNG"))
    black16 = float(run(["exiftool", "-s3", "-BlackLevel", os.path.join(d, "in.DNG")]).split()[0])
    return out, truth, patches, w, a, black16


def shadow_case(build, work, ev, pattern, gbrg, seed, level):
    name = "shadow-%g-%s-%d-%d" % (ev, pattern, gbrg, seed)
    args = ["--scene", "shadow", "--flat-level", str(level), "--ev", str(ev), "--pattern", pattern,
            "--seed", str(seed), "--width", "720", "--height", "480"] + (["--gbrg"] if gbrg else [])
    out, truth, patches, w, a, black16 = convert(build, work, name, args + SAMPLE_OPTIONS)
    (x0, y0, x1, y1), rgb = patches[-1]
    s, n = color_sums(a, w, gbrg, x0 + MARGIN, y0 + MARGIN, x1 - MARGIN, y1 - MARGIN)
    # 16-bit output, four steps to a DN of the 14-bit dark exposure.
    offset = sum(s[c] / 4.0 - n[c] * (black16 / 4.0 + rgb[c]) for c in range(3)) / sum(n)
    per_colour = [s[c] / 4.0 / n[c] - (black16 / 4.0 + rgb[c]) for c in range(3)]
    return {"name": name, "ev": ev, "offset": offset, "per_colour": per_colour,
            "black_delta": report_number(out, "Black delta"),
            "adjust": report_number(out, "Black adjust"), "fit_ev": report_number(out, "ISO difference")}


def linearity_case(build, work, pattern, gbrg, seed):
    """The patch frame of the end-to-end quality test at a ratio of 2 (same
    read noise on both ISOs, no shot noise), with its measure: one scale
    from the mid tones, the error of every patch colour from eight times the
    high-ISO noise up to the dark rows' clip."""
    name = "linear-%s-%d-%d" % (pattern, gbrg, seed)
    args = ["--scene", "patches", "--ev", "1", "--pattern", pattern, "--seed", str(seed), "--width", "720",
            "--height", "480", "--read-noise-dark", "6", "--read-noise-bright", "6", "--gain", "0"]
    args += ["--gbrg"] if gbrg else []
    out, truth, patches, w, a, black16 = convert(build, work, name, args)
    ratio = float(truth["ratio"])
    bright_clip = float(truth["bright_clip_scene"])
    white_scene = float(truth["dark_clip_scene"]) - 100
    floor = 6.0 / ratio
    measures = []
    for (x0, y0, x1, y1), rgb in patches:
        s, n = color_sums(a, w, gbrg, x0 + 10, y0 + 10, x1 - 10, y1 - 10)
        for c in range(3):
            measures.append((rgb[c], s[c] / n[c] - black16))
    mids = [math.log2(o / t) for t, o in measures if bright_clip / 32 <= t <= bright_clip / 2]
    scale = 2 ** (sum(mids) / len(mids))
    black_step_level = 0.25 / (2 ** 0.05 - 1)
    worst, worst_at = 0.0, 0.0
    errors = []
    for t, o in measures:
        if t < 8 * floor or t < black_step_level or t + 36 >= white_scene:
            continue
        err = math.log2(o / (scale * t)) if o > 0 else -9
        errors.append((round(t, 2), err))
        if abs(err) > abs(worst):
            worst, worst_at = err, t
    return {"name": name, "worst": worst, "worst_at": worst_at, "errors": errors,
            "black_delta": report_number(out, "Black delta")}


def summary(values):
    values = sorted(values)
    n = len(values)
    mean = sum(values) / n
    return "mean %+.3f, min %+.3f, max %+.3f (n %d)" % (mean, values[0], values[-1], n)


def main(argv):
    seeds, jobs, level, keep, ratios = 2, 6, 4.0, None, [1, 2, 3]
    rest = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a.startswith("--sample-option=") or a.startswith("--option="):
            (OPTIONS if a.startswith("--option=") else SAMPLE_OPTIONS).append(a.partition("=")[2])
            i += 1
        elif a in ("--seeds", "--jobs", "--level", "--keep", "--ratios", "--option", "--sample-option") and i + 1 < len(argv):
            v = argv[i + 1]
            if a == "--option":
                OPTIONS.append(v)
            elif a == "--sample-option":
                SAMPLE_OPTIONS.append(v)
            elif a == "--seeds":
                seeds = int(v)
            elif a == "--jobs":
                jobs = int(v)
            elif a == "--level":
                level = float(v)
            elif a == "--keep":
                keep = v
            else:
                ratios = [math.log2(float(r)) for r in v.split(",")]
            i += 2
        else:
            rest.append(a)
            i += 1
    if len(rest) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(rest[0])
    for tool in ("dcraw", "exiftool"):
        if not shutil.which(tool):
            sys.exit("%s is needed" % tool)
    work = keep or tempfile.mkdtemp(prefix="shadow-figures.")
    os.makedirs(work, exist_ok=True)
    phases = [(p, g) for g in (0, 1) for p in PATTERNS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        shadow = [pool.submit(shadow_case, build, work, ev, p, g, s, level) for ev in ratios for p, g in phases
                  for s in range(1, seeds + 1)]
        linear = [pool.submit(linearity_case, build, work, p, g, s) for p, g in phases for s in range(1, seeds + 1)]
        shadow = [f.result() for f in shadow]
        linear = [f.result() for f in linear]
    if not keep:
        shutil.rmtree(work)
    print("Flat area at %g DN (green) above black; offsets in DN of the 14-bit scale" % level)
    for r in shadow:
        print("  %-26s offset %+.3f DN, black delta %+.2f, black adjust %+.0f, fit %.2f EV" %
              (r["name"], r["offset"], r["black_delta"], r["adjust"], r["fit_ev"]))
    for ev in ratios:
        rs = [r for r in shadow if r["ev"] == ev]
        print("ratio %g: deep-shadow offset %s; black delta %s" %
              (2 ** ev, summary([r["offset"] for r in rs]), summary([r["black_delta"] for r in rs])))
        print("  mean per colour: R %+.3f, G %+.3f, B %+.3f" %
              tuple(sum(r["per_colour"][c] for r in rs) / len(rs) for c in range(3)))
    print("Linearity at ratio 2 (patches, 6/6 DN read noise)")
    for r in linear:
        print("  %-26s worst %+.4f EV at %.2f DN, black delta %+.2f" % (r["name"], r["worst"], r["worst_at"],
                                                                      r["black_delta"]))
    # The same patch level over all frames: its mean error is the systematic
    # part, its spread the frames' noise (patch means, black reference).
    by_level = {}
    for r in linear:
        for t, e in r["errors"]:
            by_level.setdefault(t, []).append(e)
    systematic = (0.0, 0.0, 0.0)
    for t in sorted(by_level):
        v = by_level[t]
        m = sum(v) / len(v)
        sd = (sum((x - m) ** 2 for x in v) / len(v)) ** 0.5
        print("  patch level %8.2f DN: mean error %+.4f EV, spread %.4f EV (n %d)" % (t, m, sd, len(v)))
        if abs(m) > abs(systematic[1]):
            systematic = (t, m, sd)
    if by_level:
        print("ratio 2: systematic linearity error at most %+.4f EV (at %.2f DN, spread there %.4f EV)" %
              (systematic[1], systematic[0], systematic[2]))
    worst = [abs(r["worst"]) for r in linear]
    print("ratio 2: linearity worst %s; over 0.03 EV on %d of %d frames" %
          (summary(worst), sum(1 for v in worst if v > 0.03), len(worst)))


if __name__ == "__main__":
    main(sys.argv[1:])
