"""A first look at norva: a claim-frequency model with exposure.

Generates a small motor portfolio (numeric and categorical rating factors,
policy-years of exposure, Poisson claim counts), fits a Poisson booster with
the exposure as offset, reports the fit round by round and its deviance on
held-out policies, and scores new policies.
"""

import numpy as np

import norva

REGIONS = ["north", "south", "east", "west", "capital", "coast", "mountain", "islands"]
BRANDS = ["alpha", "bravo", "corsa", "delta", "echo", "fiat", "golf", "hilux", "ibiza", "jazz"]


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
                + 0.12 * np.nan_to_num(np.log(density) - 6.0))
    log_rate += np.select([region == "capital", region == "coast", region == "mountain"], [0.35, 0.15, -0.25], 0.0)
    log_rate += np.where(np.isin(brand, ["golf", "hilux"]), 0.2, 0.0)
    x = np.column_stack([driver_age, vehicle_power, vehicle_age, density]).astype(np.float32)
    return x, [list(region), list(brand)], exposure, np.exp(log_rate)


def poisson_deviance(y, mu):
    y, mu = y.astype(np.float64), mu.astype(np.float64)
    ylogy = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return 2.0 * np.sum(ylogy - (y - mu)) / len(y)


def main():
    rng = np.random.default_rng(2024)
    x, cat_x, exposure, rate = portfolio(60_000, rng)
    claims = rng.poisson(exposure * rate).astype(np.float32)
    train = rng.random(len(claims)) < 0.8
    test = ~train

    def rows(mask):
        return x[mask], [[c for c, keep in zip(col, mask) if keep] for col in cat_x], exposure[mask], claims[mask]

    x_tr, cat_tr, e_tr, y_tr = rows(train)
    x_te, cat_te, e_te, y_te = rows(test)
    names = ["driver_age", "vehicle_power", "vehicle_age", "density", "region", "brand"]

    rounds = []
    booster = norva._Booster(objective="poisson", n_trees=300, learning_rate=0.05, max_depth=4,
                             validation_fraction=0.2, early_stopping_rounds=30, seed=7)
    model = booster.fit(x_tr, y_tr, exposure=e_tr, cat_x=cat_tr, feature_names=names,
                        observer=lambda bag, done, n_trees, train_dev, eval_dev: rounds.append(
                            (done, train_dev, eval_dev)))

    print(f"policies: {len(claims)} ({train.sum()} to fit, {test.sum()} held out), "
          f"claims: {int(claims.sum())}, exposure: {exposure.sum():.0f} policy-years")
    print("fit report (mean Poisson deviance per round):")
    for done, train_dev, eval_dev in rounds:
        if done == 1 or done % 25 == 0 or done == len(rounds):
            print(f"  round {done:4d}  train {train_dev:.5f}  validation {eval_dev:.5f}")
    best = min(rounds, key=lambda r: r[2])
    print(f"  stopped after {len(rounds)} rounds; best validation deviance {best[2]:.5f} at round {best[0]}")

    # Predictions are claim frequencies (per policy-year); expected claims scale by exposure.
    mu_te = model.predict(x_te, cat_x=cat_te) * e_te
    base = e_te * (y_tr.sum() / e_tr.sum())
    dev_model, dev_base = poisson_deviance(y_te, mu_te), poisson_deviance(y_te, base)
    print(f"held-out mean Poisson deviance: model {dev_model:.5f}, intercept only {dev_base:.5f} "
          f"({100 * (1 - dev_model / dev_base):.1f}% explained)")
    print(f"held-out claims: observed {int(y_te.sum())}, expected {mu_te.sum():.1f}")

    new_x = np.array([[19, 12, 1, 20000.0], [45, 6, 8, 300.0], [70, 5, 15, np.nan]], dtype=np.float32)
    new_cat = [["capital", "mountain", "unknown-region"], ["golf", "fiat", "jazz"]]
    frequency = model.predict(new_x, cat_x=new_cat)
    print("new policies (claims per policy-year):")
    for row, region, brand, f in zip(new_x, new_cat[0], new_cat[1], frequency):
        print(f"  age {row[0]:2.0f}, power {row[1]:2.0f}, vehicle age {row[2]:2.0f}, density {row[3]:7.0f}, "
              f"{region:>14}, {brand:>5}: {f:.4f}")


if __name__ == "__main__":
    main()
