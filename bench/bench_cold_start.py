"""Cold start of a full-market bundle: the first history_bars of every stock,
against the floor of decompressing the stock table once with bcolz.

    .venv/bin/python bench/bench_cold_start.py [bundle_dir] [n_stocks] [n_days] [--compare SRC]

The bundle (default 4,000 stocks x 2,500 days) is written once with the real
bcolz library and kept in `bundle_dir` (default under /tmp) for later runs.
Each measurement runs in fresh child processes, so resident-memory growth is
that of the measured work alone.  The stocks are asked for in table order
(the order of the instrument list) and, as a harder case, in random order.
Prints time and memory ratios; aims: time <= 1.5x the floor, memory <= 1.3x
the arrays the memo holds.

--compare SRC also warms up another built source tree (for instance an
untouched checkout) over the same bundle, its runs alternating with this
tree's, and prints this tree's times over the other's: opening the bundle
(`LocalDataSource` and `DataGateway`, which check every table's metadata and
chunk files) and the first history_bars pass.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import bcolz
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE_SRC = os.path.join(ROOT, "src")
# A measuring child runs over the source tree it is given (--src).
SRC = sys.argv[sys.argv.index("--src") + 1] if "--src" in sys.argv else HERE_SRC
sys.path.insert(0, SRC)

import large_bundle as bundle_gateway  # noqa: E402
from zenvora.backtest import sample_bundle as bw  # noqa: E402

BAR_COUNT = 5
REPEAT = 5
SUSPENDED_EVERY = 10  # one stock in ten has zero-volume days


def rss_mib():
    """Resident set size of this process now (Linux), in MiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def write_bundle(path, n_stocks, n_days, seed=11):
    """The gateway's large bundle, its stock table rewritten so that only one
    stock in SUSPENDED_EVERY has zero-volume days; columns as a stock table."""
    bundle_gateway.write_large_bundle(path, n_stocks=2, n_days=n_days)
    rng = np.random.default_rng(seed)
    dates = bcolz.open(os.path.join(path, "trading_dates.bcolz"), "r")[:]
    ids = bundle_gateway.large_ids(n_stocks)
    rows = n_stocks * n_days
    close = (rng.uniform(5, 50, n_stocks)[:, None]
             * np.cumprod(1 + rng.normal(0, 0.01, (n_stocks, n_days)), axis=1)).ravel()
    scaled = np.round(close * bw.PRICE_SCALE).astype(np.uint32)
    volume = rng.integers(1000, 100000, rows).astype(np.uint64)
    suspended = rng.random(rows) < 0.02
    suspended.reshape(n_stocks, n_days)[np.arange(n_stocks) % SUSPENDED_EVERY != 0] = False
    volume[suspended] = 0
    columns = [("date", np.tile(dates, n_stocks))]
    for name, factor in (("open", 0.999), ("close", 1.0), ("high", 1.01), ("low", 0.99),
                         ("limit_up", 1.1), ("limit_down", 0.9)):
        columns.append((name, np.round(scaled * factor).astype(np.uint32)))
    columns += [("total_turnover", (volume * close).astype(np.uint64)), ("volume", volume)]
    line_map = {obid: [i * n_days, (i + 1) * n_days] for i, obid in enumerate(ids)}
    bw.write_table(os.path.join(path, "stocks.bcolz"), columns, line_map)
    records = [{"order_book_id": obid, "symbol": "S" + obid[:6], "type": "CS", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00", "sector_code": "Financials", "industry_code": "J66",
                "round_lot": 100.0, "exchange": "XSHE"} for obid in ids]
    records.append(dict(bundle_gateway.COMPOSITE_INDEX_RECORD))
    bw.write_instruments(os.path.join(path, "instruments.pk"), records)
    factor_days = [int(d) for d in dates[::500]]
    bw.write_factors(os.path.join(path, "ex_cum_factor.bcolz"), "start_date", "ex_cum_factor",
                     {obid: [(d, 1.0 + 0.1 * k) for k, d in enumerate(factor_days)] for obid in ids})
    with open(os.path.join(path, "shape.json"), "w") as f:
        json.dump([n_stocks, n_days], f)


def measure_floor(path):
    """bcolz.open the stock table and read every column whole."""
    before = rss_mib()
    start = time.perf_counter()
    table = bcolz.open(os.path.join(path, "stocks.bcolz"), "r")
    columns = [table.cols[name][:] for name in table.names]
    seconds = time.perf_counter() - start
    grown = rss_mib() - before
    return {"seconds": seconds, "rss_mib": grown, "bytes": sum(c.nbytes for c in columns)}


def measure_open(path):
    """LocalDataSource(path) and DataGateway over it: every store opened."""
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource

    start = time.perf_counter()
    DataGateway(LocalDataSource(path))
    return {"seconds": time.perf_counter() - start}


def measure_history(path, order):
    """The first history_bars(id, 5, "1d", "close", last day) of every stock."""
    import random

    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource

    source = LocalDataSource(path)
    gateway = DataGateway(source)
    ids = [i.order_book_id for i in gateway.get_all_instruments() if i.type == "CS"]
    if order == "random":
        random.Random(5).shuffle(ids)
    when = source.get_trading_calendar()[-1].to_pydatetime()
    before = rss_mib()
    start = time.perf_counter()
    for obid in ids:
        gateway.history_bars(obid, BAR_COUNT, "1d", "close", when)
    seconds = time.perf_counter() - start
    grown = rss_mib() - before
    held = {}
    for obid in ids:
        instrument = gateway.instruments(obid)
        for bars in (source._all_day_bars_of(instrument), source._filtered_day_bars(instrument)):
            held[id(bars)] = bars.nbytes
    # The memo holds what bcolz itself reads, for a sample of the stocks.
    table = bcolz.open(os.path.join(path, "stocks.bcolz"), "r")
    for obid in ids[::97]:
        start, end = table.attrs["line_map"][obid]
        bars = source._all_day_bars_of(gateway.instruments(obid))
        assert bars["close"].tolist() == (table.cols["close"][start:end] / bw.PRICE_SCALE).tolist(), obid
        assert bars["volume"].tolist() == table.cols["volume"][start:end].astype(float).tolist(), obid
    return {"seconds": seconds, "rss_mib": grown, "memo_mib": sum(held.values()) / 2 ** 20, "stocks": len(ids)}


def measure_in_child(what, path, *extra, src=HERE_SRC):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", what, path] + list(extra) +
                         ["--src", src], check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def compare(path, other):
    """Warm-up of this tree and of `other`, alternating; best of REPEAT each."""
    kinds = [("open",), ("history", "table"), ("history", "random")]
    trees = {"this": HERE_SRC, "other": other}
    runs = {(tree, kind): [] for tree in trees for kind in kinds}
    for _ in range(REPEAT):
        for kind in kinds:
            for tree, src in trees.items():
                runs[(tree, kind)].append(measure_in_child(kind[0], path, *kind[1:], src=src)["seconds"])
    print("warm-up, this tree / {} (best of {} fresh processes each, alternating):".format(other, REPEAT))
    for kind in kinds:
        mine, theirs = min(runs[("this", kind)]), min(runs[("other", kind)])
        label = "open the bundle" if kind == ("open",) else "first history_bars, {} order".format(kind[1])
        print("    {:<36} {:.3f} s / {:.3f} s = {:.3f}".format(label, mine, theirs, mine / theirs))
    this_total = sum(min(runs[("this", k)]) for k in kinds[:2])
    other_total = sum(min(runs[("other", k)]) for k in kinds[:2])
    print("    {:<36} {:.3f}".format("open + first pass (table order)", this_total / other_total))


def measure_all(path):
    """Every measurement REPEAT times, interleaved so that a busy moment of the
    machine falls on all of them alike; the run of least time of each."""
    kinds = [("floor",), ("history", "table"), ("history", "random")]
    runs = {kind: [] for kind in kinds}
    for _ in range(REPEAT):
        for kind in kinds:
            runs[kind].append(measure_in_child(kind[0], path, *kind[1:]))
    best = {}
    for kind, found in runs.items():
        best[kind] = min(found, key=lambda run: run["seconds"])
        best[kind]["median"] = sorted(run["seconds"] for run in found)[len(found) // 2]
    return best


def main():
    args = sys.argv[1:]
    if "--src" in args:
        del args[args.index("--src"):args.index("--src") + 2]
    if args[:1] == ["--measure"]:
        what, path = args[1], args[2]
        if what == "floor":
            result = measure_floor(path)
        elif what == "open":
            result = measure_open(path)
        else:
            result = measure_history(path, args[3])
        print(json.dumps(result))
        return
    other = None
    if "--compare" in args:
        other = args[args.index("--compare") + 1]
        del args[args.index("--compare"):args.index("--compare") + 2]
    path = args[0] if len(args) > 0 else os.path.join(tempfile.gettempdir(), "zv-bench-cold-start")
    n_stocks = int(args[1]) if len(args) > 1 else 4000
    n_days = int(args[2]) if len(args) > 2 else 2500
    shape_file = os.path.join(path, "shape.json")
    if not os.path.exists(shape_file) or json.load(open(shape_file)) != [n_stocks, n_days]:
        start = time.perf_counter()
        write_bundle(path, n_stocks, n_days)
        print("bundle: {} stocks x {} days written to {} in {:.1f} s".format(n_stocks, n_days, path,
                                                                            time.perf_counter() - start))
    else:
        print("bundle: {} stocks x {} days, kept in {}".format(n_stocks, n_days, path))

    if other:
        compare(path, other)
        return
    results = measure_all(path)
    floor = results[("floor",)]
    print("best of {} fresh processes each".format(REPEAT))
    print("floor, bcolz reads the stock table once: {:.2f} s (median {:.2f} s), {:.0f} MiB of columns, "
          "resident memory +{:.0f} MiB".format(floor["seconds"], floor["median"], floor["bytes"] / 2 ** 20,
                                               floor["rss_mib"]))
    for order in ("table", "random"):
        run = results[("history", order)]
        print("first history_bars of {} stocks, {} order: {:.2f} s (median {:.2f} s), resident memory +{:.0f} MiB, "
              "memo holds {:.0f} MiB".format(run["stocks"], order, run["seconds"], run["median"], run["rss_mib"],
                                             run["memo_mib"]))
        print("    time / floor: {:.2f} (aim <= 1.5)   memory / memo: {:.2f} (aim <= 1.3)"
              .format(run["seconds"] / floor["seconds"], run["rss_mib"] / run["memo_mib"]))

if __name__ == "__main__":
    main()
