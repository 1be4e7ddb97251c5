"""The whole of norva on a small motor portfolio.

1. fit a claim-frequency model (Poisson, exposure as offset, numeric and
   categorical rating factors, four outer bags);
2. explain it losslessly into purified effect tables;
3. prune the tables on held-out policies;
4. band the interaction tables: merge adjacent cells while the change stays
   below the model's own noise (measured across the bags);
5. make the tables increase with vehicle power;
6. print the rating tables;
7. save the table model, load it back and rate new policies.
"""

import json
import tempfile
import time
from pathlib import Path

import numpy as np

import norva

REGIONS = ["north", "south", "east", "west", "capital", "coast", "mountain", "islands"]
BRANDS = ["alpha", "bravo", "corsa", "delta", "echo", "fiat", "golf", "hilux", "ibiza", "jazz"]
NAMES = ["driver_age", "vehicle_power", "vehicle_age", "density", "region", "brand"]


def portfolio(n, rng):
    """Rating factors, exposure (policy years) and the claim frequency they imply."""
    driver_age = rng.integers(18, 86, size=n).astype(np.float32)
    vehicle_power = rng.integers(4, 16, size=n).astype(np.float32)
    vehicle_age = rng.integers(0, 21, size=n).astype(np.float32)
    density = np.exp(rng.normal(6.0, 1.5, size=n)).astype(np.float32)
    density[rng.random(n) < 0.02] = np.nan  # unknown postcode: the missing bin
    region = rng.choice(REGIONS, size=n, p=[0.2, 0.15, 0.15, 0.15, 0.15, 0.1, 0.05, 0.05])
    brand = rng.choice(BRANDS, size=n)
    exposure = rng.uniform(0.05, 1.0, size=n).astype(np.float32)

    young = np.clip((30.0 - driver_age) / 12.0, 0.0, None)
    log_rate = (-2.3 + 0.9 * young + 0.05 * (vehicle_power - 8) - 0.02 * vehicle_age
                + 0.12 * np.nan_to_num(np.log(density) - 6.0) + 0.6 * young * (vehicle_power > 11))
    log_rate += np.select([region == "capital", region == "coast", region == "mountain"], [0.35, 0.15, -0.25], 0.0)
    log_rate += np.where(np.isin(brand, ["golf", "hilux"]), 0.2, 0.0)
    x = np.column_stack([driver_age, vehicle_power, vehicle_age, density]).astype(np.float32)
    return x, [list(region), list(brand)], exposure, np.exp(log_rate)


def poisson_deviance(y, mu):
    y, mu = y.astype(np.float64), mu.astype(np.float64)
    ylogy = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return 2.0 * np.sum(ylogy - (y - mu)) / len(y)


def subset(x, cat_x, rows):
    return np.ascontiguousarray(x[rows]), [[col[i] for i in rows] for col in cat_x]


def cell_names(axis):
    """A readable name for every cell of a rating-table axis."""
    names = ["missing"] + [""] * (axis["cells"] - 1)
    if axis["levels"] is not None:
        for level in axis["levels"]:
            names[level["cell"]] = level["label"]
        return [n or f"cell {i}" for i, n in enumerate(names)]
    borders = axis["borders"]
    for i in range(1, axis["cells"]):
        low = f"{borders[i - 2]:g}" if i >= 2 else "-inf"
        high = f"{borders[i - 1]:g}" if i - 1 < len(borders) else "inf"
        names[i] = f"({low}, {high}]"
    return names


def print_rating_tables(export, max_pairs=2):
    """The base rate, each main effect's relativities, then the first few pairs."""
    import math

    print(f"base frequency: {math.exp(export['f0']):.4f} claims per policy-year (log link)")
    pairs = 0
    for table in export["tables"]:
        names, rel = table["feature_names"], table["relativities"]
        if len(names) == 1:
            cells = cell_names(table["axes"][0])
            print(f"  {names[0]} (Sobol share {table['sobol']:.2f}):")
            shown = [f"{c} {r:.3f}" for c, r in zip(cells, rel)]
            if len(shown) > 14:
                shown = shown[:7] + [f"... {len(shown) - 13} more ..."] + shown[-6:]
            print("    " + ", ".join(shown))
        elif pairs < max_pairs:
            pairs += 1
            rows, cols = (cell_names(a) for a in table["axes"])
            print(f"  {names[0]} x {names[1]} (Sobol share {table['sobol']:.2f}), relativities:")
            for i, row in enumerate(rows):
                print(f"    {row:>22}: " + " ".join(f"{r:.3f}" for r in rel[i * len(cols):(i + 1) * len(cols)]))


def step(title):
    print(f"\n== {title}")


def main():
    start = time.time()
    rng = np.random.default_rng(2024)
    x, cat_x, exposure, rate = portfolio(120_000, rng)
    claims = rng.poisson(exposure * rate).astype(np.float32)
    weight = np.ones(len(claims), np.float32)
    order = rng.permutation(len(claims))
    fit_rows, test_rows = np.sort(order[:100_000]), np.sort(order[100_000:])
    x_fit, cat_fit = subset(x, cat_x, fit_rows)
    x_te, cat_te = subset(x, cat_x, test_rows)
    y_fit, e_fit, w_fit = claims[fit_rows], exposure[fit_rows], weight[fit_rows]
    y_te, e_te = claims[test_rows], exposure[test_rows]
    # The last quarter of the fitting rows is held out of training to choose tables.
    train = np.arange(0, 75_000)
    sel_rows = list(range(75_000, 100_000))

    step("1. fit")
    booster = norva._Booster(objective="poisson", n_trees=150, learning_rate=0.1, max_depth=4,
                             max_interaction_order=2, n_bags=4, bag_subsample=0.8, seed=7)
    x_tr, cat_tr = subset(x_fit, cat_fit, train)
    model = booster.fit(x_tr, y_fit[train], exposure=e_fit[train], cat_x=cat_tr, feature_names=NAMES)
    print(f"policies: {len(claims)} ({len(train)} to train, {len(sel_rows)} to select, {len(test_rows)} to test); "
          f"claims: {int(claims.sum())}; exposure: {exposure.sum():.0f} policy-years")
    mu_model = model.predict(x_te, cat_x=cat_te) * e_te

    step("2. explain losslessly")
    bank = model.explain(x_tr, cat_x=cat_tr)
    raw = model.predict_raw(x_tr, cat_x=cat_tr).astype(np.float64)
    # Rebuild the raw scores from the tables alone, cell by cell.
    tables_only = model.apply_keepset(x_tr, y_fit[train], w_fit[train], model.table_supports(x_tr, cat_x=cat_tr),
                                         reanchor=False, exposure=e_fit[train], cat_x=cat_tr)
    rebuilt = tables_only.predict_raw(x_tr, cat_x=cat_tr).astype(np.float64)
    print(f"{bank.n_tables} purified tables; largest |boosted - tables| over the training rows: "
          f"{np.abs(rebuilt - raw).max():.2e}")

    step("3. prune to tables")
    # se_rule=0: the point of least held-out deviance (the default rule prefers the
    # smallest model within one standard error of it).
    pruned, report = model.prune_to_tables(x_fit, y_fit, w_fit, sel_rows, se_rule=0.0, exposure=e_fit,
                                           cat_x=cat_fit)
    kept = json.loads(report)["kept"]
    print(f"kept {len(kept)} of {bank.n_tables} tables: {[[NAMES[f] for f in s] for s in kept]}")

    # The Poisson deviance's curvature in the log rate is the expected claim count.
    h = (pruned.predict(x_fit, cat_x=cat_fit) * e_fit).astype(np.float64)

    step("4. band the interaction tables")
    target = pruned.predict_raw(x_fit, cat_x=cat_fit).astype(np.float64)
    variance, n_bags = model.bag_score_variance(x_fit, keep=kept, cat_x=cat_fit)
    sigma = float(np.sqrt(np.sum(h * variance / n_bags) / np.sum(h)))
    # A row's mass is its weight times its exposure: the supports of the banded
    # tables then count policy-years, as those of the pruned tables do.
    mass = (w_fit * e_fit).astype(np.float64)
    banded, band_report = pruned.band(x_fit, h, mass, target, sigma, cat_x=cat_fit, seed=1)
    band_report = json.loads(band_report)
    before, after = band_report["cells_before"], band_report["cells_after"]
    print(f"bag noise sigma {sigma:.4f}; cells of the interaction tables {sum(before.values())} -> "
          f"{sum(after.values())} (fidelity budget {band_report['budget']:.2e})")

    step("5. vehicle power: rates never fall as power rises")
    monotone = [0, 1, 0, 0, 0, 0]
    deployed, mono_report = banded.enforce_monotone(x_fit, h, monotone, y_fit, w_fit, exposure=e_fit, cat_x=cat_fit)
    (power,) = json.loads(mono_report)["features"]
    print(f"worst step before {power['worst_step_before']:.4f}, after {power['worst_step_after']:.2g}; "
          f"largest change to the main table {power['main_change']:.4f}")

    step("6. rating tables")
    print_rating_tables(json.loads(deployed.tables()))

    step("7. save, reload, rate new policies")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "motor_frequency.json"
        path.write_text(deployed.to_json())
        loaded = norva._TableModel.from_json(path.read_text())
    mu_tables = loaded.predict(x_te, cat_x=cat_te) * e_te
    base = e_te * (y_fit.sum() / e_fit.sum())
    print(f"held-out mean Poisson deviance: boosted {poisson_deviance(y_te, mu_model):.5f}, "
          f"deployed tables {poisson_deviance(y_te, mu_tables):.5f}, "
          f"intercept only {poisson_deviance(y_te, base):.5f}")
    new_x = np.array([[19, 12, 1, 20000.0], [45, 6, 8, 300.0], [70, 5, 15, np.nan]], dtype=np.float32)
    new_cat = [["capital", "mountain", "unknown-region"], ["golf", "fiat", "jazz"]]
    for row, region, brand, f in zip(new_x, new_cat[0], new_cat[1], loaded.predict(new_x, cat_x=new_cat)):
        print(f"  age {row[0]:2.0f}, power {row[1]:2.0f}, vehicle age {row[2]:2.0f}, density {row[3]:7.0f}, "
              f"{region:>14}, {brand:>5}: {f:.4f} claims per policy-year")
    print(f"\ndone in {time.time() - start:.1f} s")


if __name__ == "__main__":
    main()
