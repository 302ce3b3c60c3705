"""Code columns whose missing codes are pandas' pd.NA instead of None."""
import pandas as pd


def na_forms(mix_every):
    """Ways to turn a code column holding None into one holding pd.NA: an
    object column with pd.NA in place of each None, one where every
    `mix_every`-th missing code stays None, and pandas' string dtypes."""
    return {
        "object, pd.NA": lambda col: pd.Series([pd.NA if v is None else v for v in col], col.index, object),
        "object, pd.NA and None": lambda col: pd.Series(
            [pd.NA if v is None and k % mix_every else v for k, v in enumerate(col)], col.index, object),
        "string": lambda col: col.astype("string"),
        "string[pyarrow]": lambda col: col.astype("string[pyarrow]"),
    }
