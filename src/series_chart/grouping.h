// Grouping index of a series table by its three code columns.
//
// One native pass over `STATIONID`, `POINTID` and `ITEMID` gives what the
// charts otherwise take from pandas' `unique`, `drop_duplicates`, boolean
// selections and a three-key `groupby`/`get_group`, without factorising,
// sorting or copying the table:
//
//   * codes are compared as Python compares them (hash and ==): "3211" and
//     3211 stay apart, 1, 1.0 and True meet, as in a dict or a groupby key;
//   * a code for which pandas.isna is true (None, NaN, NaT, pd.NA, a NaN
//     Decimal) is missing; a row with a missing code in any of the three
//     columns belongs to no group, as groupby drops it;
//   * pd.NA (in an object column, or as the missing value of a nullable
//     "string" column) is read as None everywhere: the index gives what it
//     gives for the same table holding None there;
//   * `unique(column)` lists the distinct codes of a column in order of first
//     appearance exactly as `Series.unique()` does, missing values included:
//     pandas itself dedupes the few candidate rows (the first row of every
//     distinct code), so missing values appear as `unique` lists them: None
//     and NaT once each, every NaN of the float type as one value, at its
//     first place (NumPy NaN scalars, which unique keeps apart, stay apart);
//     a pd.NA is listed as None, at the first place of either, the codes
//     then in an object array (each as iterating pandas' result gives it);
//   * groups are the distinct complete (station, point, item) keys in order
//     of first appearance; each holds its row positions in table order, and
//     `table(g)` is `ts.take(positions)`: the rows, order, columns and dtypes
//     that `get_group` returns;
//   * `find` looks a key up as `get_group` does (Python hash and ==, a
//     missing element never matches);
//   * `first_rows` answers the charts' "distinct X of the rows whose Y equals
//     y" questions: the first row of every distinct combination, in order of
//     first appearance, which the caller turns into values with pandas.
//
// Positions are relative to the table given (a view such as
// `ts.iloc[::-1]` included: its columns are read through their strides).
// Another thread may change the table while the index is made or used (it
// may replace and free the objects of a code column): the index holds every
// object it keeps, describes the rows as it read them, and `table(g)` takes
// the rows as they are then (IndexError when the table lost rows).
//
// Given a `shift`, the table's index is read as int64 nanoseconds and each
// group's table gets those times plus the shift as its (naive) index: the
// chart's Kp step hands over a row range of the caller's table that way
// (see KpWindow in plotter.h).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kv::series_chart {

namespace py = pybind11;

// Listed distinct codes with pd.NA read as None: the first of None and
// pd.NA listed as None, a later one left out, every other code as it is;
// `codes` itself when it holds no pd.NA.
py::list none_for_na(const py::list &codes);

class GroupingIndex {
public:
    enum Column { STATION = 0, POINT = 1, ITEM = 2 };
    static const char *column_name(Column c);

    // Reads the three code columns of `ts`; a missing column raises the
    // KeyError of pandas' column lookup, a label shared by several columns
    // groupby's ValueError, an unhashable code the interpreter's TypeError.
    explicit GroupingIndex(py::handle ts, std::optional<int64_t> shift = std::nullopt);

    py::ssize_t rows() const { return rows_; }

    // The distinct codes of `c`, as ts[column].unique() returns them (pd.NA
    // read as None).
    py::object unique(Column c) const;

    // Groups (complete keys), in order of first appearance.
    std::size_t groups() const { return groups_.size(); }
    // Row positions of group g, ascending (a read-only view).
    py::array_t<int64_t> positions(std::size_t g) const;
    // ts.take(positions(g)), the text columns gathered natively.
    py::object table(std::size_t g) const;
    // The group of key (station, point, item), or -1 (get_group's KeyError);
    // an unhashable element raises TypeError, as get_group does.
    long find(py::handle station, py::handle point, py::handle item) const;

    // First row of every distinct combination of the columns `distinct`
    // among the rows whose columns in `where` equal the given values (==, a
    // missing value never equal), in order of first appearance.  With
    // `merge_missing` every missing value of a column counts as one value
    // (as drop_duplicates counts them); otherwise missing values are told
    // apart as `unique` tells them apart (the caller dedupes the values of
    // the rows with pandas).
    std::vector<int64_t> first_rows(const std::vector<std::pair<Column, py::handle>> &where,
                                    const std::vector<Column> &distinct, bool merge_missing) const;

    // Makes the class reachable from Python, for the tests, as
    // `_GroupingIndex` of the module "kelvoreq.series_chart._grouping",
    // registered in sys.modules only: series_chart's own namespace stays as
    // it is.
    static void bind();

private:
    struct Codes {
        std::vector<int64_t> first_row;  // per code, ascending
        std::vector<char> missing;       // per code
        py::dict lookup;                 // value of each non-missing code -> code
    };
    struct Cell {  // distinct triple of codes, missing codes included
        std::array<int32_t, 3> code;
        int64_t first_row;
        int64_t count;
        long group;                   // -1 when a code is missing
        std::array<uint64_t, 3> raw;  // the cells of the first row (an object's address, a number's bits)
        std::array<py::object, 3> objects;  // the objects of the first row, held (none for a number column)
        std::array<bool, 3> mixed;          // whether a later row holds another raw cell
        int32_t id;                   // its place in cells_
    };
    struct Group {
        std::size_t cell;
        int64_t first_row, count, offset;
    };

    long lookup(Column c, py::handle value) const;

    // Construction, step by step (grouping.cpp): the key columns read, the
    // cell of every row found (by blocks of rows on several threads, or row
    // by row when the blocks meet too many distinct triples), the groups
    // made of the complete cells, their rows placed, the codes indexed by
    // value.  A Raw holds the cells of one row; the objects it names are
    // held by the step that read them.
    struct Coding;
    void read_key_columns(Coding &coding);
    using Raw = std::array<uint64_t, 3>;
    Cell &cell_for(Coding &coding, const Raw &raw, int64_t row);
    bool cells_in_blocks(Coding &coding);
    void cells_row_by_row(Coding &coding);
    void make_groups();
    void place_rows(const std::vector<int32_t> &cell_of);
    void index_codes();

    py::object ts_;
    std::optional<int64_t> shift_;
    // Position of each code column among the table's columns when it holds
    // Python objects (-1 otherwise): a group whose rows hold one object
    // there gets the column filled with it, not read.
    std::array<py::ssize_t, 3> object_column_{-1, -1, -1};
    py::ssize_t rows_ = 0;
    std::array<Codes, 3> codes_;
    std::vector<Cell> cells_;
    std::vector<std::pair<std::array<int32_t, 3>, int32_t>> cells_by_key_;  // sorted: key -> cell
    std::vector<Group> groups_;
    std::vector<uint8_t> small_cell_of_;  // the cell of every row, when there are few
    py::array_t<int64_t> positions_;      // otherwise every group's positions, group by group
};

}  // namespace kv::series_chart
