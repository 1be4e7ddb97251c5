import pytest

import norva._norva as native

MEAN_TARGET, COUNT_TARGET = 0, 2
NUMERIC, CATEGORICAL, MISSING = 0, 1, 2


def levels(n, rows=1):
    """n distinct labels, each on `rows` rows."""
    return [f"L{i}" for i in range(n) for _ in range(rows)]


def check_refusal(call, cls, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# channels of one feature (no rare pooling unless asked: min data 0)


@pytest.mark.parametrize(
    "channels, n_levels, n_classes, options, expected",
    [
        (None, 30, None, {}, [0]),
        (["class_freq"], 30, None, {}, [0]),  # no class count in a single-output fit
        (["mean", "count"], 19, None, {}, [0]),
        (["mean", "count"], 20, None, {}, [0, 1]),
        (["count"], 5, None, {"cat_count_min_levels": 5}, [0, 1]),
        (["class_freq"], 3, 3, {}, [2, 3, 4]),
        (["class_freq"], 2, 3, {}, [0]),  # too few levels: the mean channel instead
        (["class_freq", "mean"], 3, 3, {}, [0, 2, 3, 4]),
        (["class_freq", "count"], 2, 3, {"cat_count_min_levels": 2}, [0, 1]),
        (["class_freq", "count"], 25, 2, {}, [1, 2, 3]),
        (["class_freq"], 4, 3, {"cat_class_freq_min_levels": 5}, [0]),
        (["class_freq"], 3, 0, {}, [0]),  # nothing listed at all
        (["class_freq"], 3, 254, {}, list(range(2, 256))),
        (["class_freq"], 2, 300, {}, [0]),  # the class limit only matters when class channels are on
    ],
)
def test_channel_ids(testing, channels, n_levels, n_classes, options, expected):
    got = testing.categorical_channel_ids(
        levels(n_levels), cat_channels=channels, n_classes=n_classes, cat_min_data_per_group=0.0, **options
    )
    assert got == expected


def test_channel_ids_count_levels_after_rare_pooling(testing):
    # 15 levels of 10 rows and 5 levels of one row each: with 10 rows a level
    # the five rare ones pool into one level (16 in all, short of 20); row
    # weights of 10 lift them over the floor again.
    labels = levels(15, rows=10) + [f"R{i}" for i in range(5)]
    count = dict(cat_channels=["mean", "count"], cat_count_min_levels=20)
    assert testing.categorical_channel_ids(labels, cat_min_data_per_group=0.0, **count) == [0, 1]
    assert testing.categorical_channel_ids(labels, cat_min_data_per_group=10.0, **count) == [0]
    assert testing.categorical_channel_ids(
        labels, weight=[10.0] * len(labels), cat_min_data_per_group=10.0, **count
    ) == [0, 1]


def test_channel_ids_skip_the_level_count_when_only_the_mean_channel_can_result(testing):
    # Weights of the wrong length would fail the level count.
    for channels in (None, ["class_freq"]):
        assert testing.categorical_channel_ids(levels(3), weight=[1.0], cat_channels=channels) == [0]
    check_refusal(
        lambda: testing.categorical_channel_ids(levels(3), weight=[1.0], cat_channels=["count"]),
        native.NorvaValueError,
        "shape mismatch: post_pooling_level_count: levels=3, weight=1",
    )


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(n_classes=300), "invalid config: cat_channels=['class_freq'] supports at most 254 classes "
                              "(encoder ids are u8), got 300"),
        (dict(n_classes=255), "invalid config: cat_channels=['class_freq'] supports at most 254 classes "
                              "(encoder ids are u8), got 255"),
        (dict(n_classes=3, exposure=[1.0, 0.0, 1.0]), "invalid input: categorical exposure[1] must be finite "
                                                      "and > 0, got 0"),
    ],
)
def test_channel_ids_refuse(testing, kwargs, text):
    check_refusal(
        lambda: testing.categorical_channel_ids(levels(3), cat_channels=["class_freq"], cat_min_data_per_group=0.0,
                                                **kwargs),
        native.NorvaValueError,
        text,
    )


# ---------------------------------------------------------------------------
# the columns of a single-output fit


def test_default_columns_are_one_mean_channel_per_feature(testing):
    lists, columns = testing.collect_categorical_columns([levels(3), levels(40)], 2)
    assert lists == [[0], [0]]
    assert columns == [(2, 0, MEAN_TARGET, True), (3, 0, MEAN_TARGET, True)]


def test_count_channel_columns_take_the_count_settings(testing):
    cat_x = [levels(2, rows=10), levels(1, rows=10), levels(3, rows=10)]
    lists, columns = testing.collect_categorical_columns(
        cat_x, 1, cat_channels=["mean", "count", "class_freq"], cat_count_min_levels=2
    )
    assert lists == [[0, 1], [0], [0, 1]]
    assert columns == [
        (1, 0, MEAN_TARGET, True),
        (1, 1, COUNT_TARGET, True),
        (2, 0, MEAN_TARGET, True),
        (3, 0, MEAN_TARGET, True),
        (3, 1, COUNT_TARGET, True),
    ]


def test_raw_ids_must_fit_32_bits(testing):
    lists, columns = testing.collect_categorical_columns([levels(2)], 2**32 - 1)
    assert columns == [(2**32 - 1, 0, MEAN_TARGET, True)]
    assert testing.collect_categorical_columns([], 2**32) == ([], [])
    check_refusal(
        lambda: testing.collect_categorical_columns([levels(2), levels(2)], 2**32 - 1),
        native.NorvaValueError,
        "invalid input: more than u32::MAX features is out of scope for v1",
    )


def test_count_channel_without_count_settings_is_an_internal_fault(testing):
    check_refusal(
        lambda: testing.collect_categorical_columns(
            [levels(3, rows=10)], 0, cat_channels=["count"], cat_count_min_levels=1, count_settings=False
        ),
        native.InternalError,
        "count channel admitted without a count config",
    )


def test_level_count_failure_of_any_entry_ends_the_collection(testing):
    check_refusal(
        lambda: testing.collect_categorical_columns(
            [levels(3), levels(2)], 0, weight=[1.0, 1.0, 1.0], cat_channels=["count"]
        ),
        native.NorvaValueError,
        "shape mismatch: post_pooling_level_count: levels=2, weight=3",
    )


# ---------------------------------------------------------------------------
# monotone map and names after the expansion


@pytest.mark.parametrize(
    "monotone, n_numeric, lists, expected",
    [
        # numeric f0 keeps its key; raw 2 (two channels) signs axes 2 and 3; raw 3 is axis 4
        ([1, 0, -1, 1], 2, [[0, 1], [0]], {"f0": 1, "f2": -1, "f3": -1, "f4": 1}),
        # raw 2 names no feature: its +1 is dropped, and "f2" is raw 1's second channel
        ([1, -1, 1], 1, [[0, 1]], {"f0": 1, "f1": -1, "f2": -1}),
        ([0, 0, 0], 1, [[0, 1], []], {}),  # an empty map needs no channel lists
        ([0, 0, -1], 0, [[2, 3, 4], [0], [0]], {"f4": -1}),
    ],
)
def test_expand_monotone_map(testing, monotone, n_numeric, lists, expected):
    assert testing.expand_monotone_map(monotone, n_numeric, lists) == expected


def test_expand_monotone_map_refuses_an_empty_channel_list(testing):
    check_refusal(lambda: testing.expand_monotone_map([1, 0], 1, [[]]), native.InternalError,
                  "categorical raw feature emitted no channel axis")


@pytest.mark.parametrize(
    "names, n_numeric, lists, expected",
    [
        (["a", "zip"], 1, [[0]], ["a", "zip"]),
        (["a", "zip"], 1, [[0, 1]], ["a", "zip", "zip#count"]),
        (["zip"], 0, [[2, 3, 4]], ["zip", "zip#cls1", "zip#cls2"]),
        (["a", "b", "c"], 1, [[0, 2, 3], [1, 2]], ["a", "b", "b#cls0", "b#cls1", "c", "c#cls0"]),
        ([], 0, [], []),
    ],
)
def test_expand_feature_names(testing, names, n_numeric, lists, expected):
    assert testing.expand_feature_names(names, n_numeric, lists) == expected


@pytest.mark.parametrize(
    "names, n_numeric, lists, cls, text",
    [
        (["a"], 1, [[0]], native.NorvaValueError,
         "shape mismatch: feature_names len 1 != n_input_features 2 (1 numeric + 1 categorical)"),
        (["a", "b", "c"], 2, [], native.NorvaValueError,
         "shape mismatch: feature_names len 3 != n_input_features 2 (2 numeric + 0 categorical)"),
        (["a", "b"], 1, [[]], native.InternalError, "categorical raw feature emitted no channel axis"),
    ],
)
def test_expand_feature_names_refuses(testing, names, n_numeric, lists, cls, text):
    check_refusal(lambda: testing.expand_feature_names(names, n_numeric, lists), cls, text)


# ---------------------------------------------------------------------------
# reverse lookup


PROVENANCE = [(5, CATEGORICAL, 1), (5, CATEGORICAL, 0), (2, NUMERIC, 0), (5, CATEGORICAL, 1), (4, CATEGORICAL, 3),
              (4, MISSING, 0), (5, NUMERIC, 0)]


@pytest.mark.parametrize("raw, expected", [(5, [0, 1]), (4, [3]), (2, []), (9, [])])
def test_encoding_ids_for_raw(testing, raw, expected):
    assert testing.categorical_encoding_ids_for_raw(PROVENANCE, raw) == expected
