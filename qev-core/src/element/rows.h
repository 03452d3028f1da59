// The column store behind element rows (a data set built from an array of objects) and the
// column reads of plot marks and row consumers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qev_core::element {

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <class T>
struct Column {
  std::string name;
  T values;
};

struct RowColumns {
  std::vector<Column<SharedList<double>>> numeric;
  std::vector<Column<SharedList<std::string>>> text;
  std::size_t row_count = 0;
};

// What a row function gives for one row.
using RowValue = std::variant<double, std::string>;
using RowFunction = std::shared_ptr<const std::function<RowValue(std::size_t)>>;

// A field name, none, or a function of the row index.
using ColumnAccessor = std::variant<std::monostate, std::string, RowFunction>;

// Pads each numeric column to the row count with NaN (never shortens) and shares it.
std::vector<Column<SharedList<double>>> rows_finish_numeric_columns(std::vector<Column<std::vector<double>>> columns,
                                                                    std::size_t row_count);
std::vector<Column<SharedList<std::string>>> rows_finish_text_columns(
    std::vector<Column<std::vector<std::string>>> columns);

// The function's value for every row: numbers (a text gives NaN), or texts (a number as
// `row_number_text` writes it).
SharedList<double> rows_evaluate_numeric(const RowFunction& f, std::size_t row_count);
std::vector<std::optional<std::string>> rows_evaluate_texts(const RowFunction& f, std::size_t row_count);

// "0" for either zero, "Infinity", "-Infinity", else the shortest form that reads back.
std::string row_number_text(double v);

// One text per row: the row's number unless it is NaN, else the row's text, else nothing.
std::vector<std::optional<std::string>> rows_build_texts(const SharedList<double>& numbers,
                                                         const SharedList<std::string>& texts, std::size_t row_count);

// None for no accessor; a name not found gives all NaN.
std::optional<SharedList<double>> rows_numeric_column(const ColumnAccessor& accessor, const RowColumns& rows);
std::optional<std::vector<std::optional<std::string>>> rows_text_column(const ColumnAccessor& accessor,
                                                                        const RowColumns& rows);

}  // namespace qev_core::element
