"""Tables as a caller may hand them in: DataFrame subclasses whose columns
give other arrays than the values they hold."""
import pandas as pd


def handing_out(df, column, make):
    """`df` as a caller's table whose `column` hands out make(its values)
    from to_numpy(); pandas' own steps read the values the column holds."""
    class Column(pd.Series):
        def to_numpy(self, *args, **kwargs):
            return make(super().to_numpy(*args, **kwargs))

    class Table(pd.DataFrame):
        def __getitem__(self, key):
            got = super().__getitem__(key)
            return Column(got) if isinstance(key, str) and key == column else got
    return Table(df)
