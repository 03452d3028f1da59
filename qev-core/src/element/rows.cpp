/*
 * Turns builder columns into shared read-only lists and reads one column for a row consumer,
 * either as numbers or as per-row texts. A `ColumnAccessor` picks the source: no accessor yields
 * none, a function is called for each row index from 0 to `row_count - 1`, and a name is looked up
 * among the stored columns. NaN marks a row with no number, so a text read of a name takes the
 * row's number first and falls back to the text column of the same name.
 */
#include "qev-core/src/element/rows.h"

#include "qev-core/src/utility/number_text.h"

#include <cmath>
#include <limits>

namespace qev_core::element {

namespace {

// Marks a row with no number. `rows_build_texts` treats it as absent and falls through to the text
// column.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Linear search in which the first column with the name wins. The pointer stays valid only while
// the column vector lives.
template <class T>
const T* find_column(const std::vector<Column<T>>& columns, const std::string& name) {
  for (const auto& c : columns)
    if (c.name == name) return &c.values;
  return nullptr;
}

}  // namespace

std::vector<Column<SharedList<double>>> rows_finish_numeric_columns(std::vector<Column<std::vector<double>>> columns,
                                                                    std::size_t row_count) {
  std::vector<Column<SharedList<double>>> out;
  out.reserve(columns.size());
  for (auto& c : columns) {
    // Pads but never truncates. With `row_count` 3, a column holding [5] becomes [5, NaN, NaN],
    // and a longer column keeps its extra values.
    if (c.values.size() < row_count) c.values.resize(row_count, kNaN);
    out.push_back({std::move(c.name), std::make_shared<const std::vector<double>>(std::move(c.values))});
  }
  return out;
}

// Text columns are not padded, so readers must check each index against the list's size.
std::vector<Column<SharedList<std::string>>> rows_finish_text_columns(
    std::vector<Column<std::vector<std::string>>> columns) {
  std::vector<Column<SharedList<std::string>>> out;
  out.reserve(columns.size());
  for (auto& c : columns)
    out.push_back({std::move(c.name), std::make_shared<const std::vector<std::string>>(std::move(c.values))});
  return out;
}

std::string row_number_text(double v) { return utility::shortest_number_text(v); }

SharedList<double> rows_evaluate_numeric(const RowFunction& f, std::size_t row_count) {
  std::vector<double> out;
  out.reserve(row_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    // The function is called once per row, in index order.
    RowValue v = (*f)(i);
    const double* d = std::get_if<double>(&v);
    // A string result gives NaN for that row.
    out.push_back(d ? *d : kNaN);
  }
  return std::make_shared<const std::vector<double>>(std::move(out));
}

std::vector<std::optional<std::string>> rows_evaluate_texts(const RowFunction& f, std::size_t row_count) {
  std::vector<std::optional<std::string>> out;
  out.reserve(row_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    RowValue v = (*f)(i);
    if (auto* s = std::get_if<std::string>(&v))
      out.emplace_back(std::move(*s));
    else
      out.emplace_back(row_number_text(std::get<double>(v)));
  }
  return out;
}

std::vector<std::optional<std::string>> rows_build_texts(const SharedList<double>& numbers,
                                                         const SharedList<std::string>& texts, std::size_t row_count) {
  // Starts with every row empty; a row found in neither list stays empty.
  std::vector<std::optional<std::string>> out(row_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    // The number wins unless it is NaN. For example, numbers [1.5, NaN] and texts ["a", "b"] give
    // ["1.5", "b"]. Either list may be shorter than `row_count`.
    if (numbers && i < numbers->size() && !std::isnan((*numbers)[i]))
      out[i] = row_number_text((*numbers)[i]);
    else if (texts && i < texts->size())
      out[i] = (*texts)[i];
  }
  return out;
}

std::optional<SharedList<double>> rows_numeric_column(const ColumnAccessor& accessor, const RowColumns& rows) {
  // Returning none here keeps "no accessor" apart from an all-NaN column.
  if (std::holds_alternative<std::monostate>(accessor)) return std::nullopt;
  if (auto* f = std::get_if<RowFunction>(&accessor)) return rows_evaluate_numeric(*f, rows.row_count);
  // Copies the stored column into a new shared list. Its length is the stored length, which
  // `rows_finish_numeric_columns` made at least `row_count`.
  if (const SharedList<double>* found = find_column(rows.numeric, std::get<std::string>(accessor)))
    return std::make_shared<const std::vector<double>>(**found);
  // An unknown name gives `row_count` NaNs.
  return std::make_shared<const std::vector<double>>(rows.row_count, kNaN);
}

std::optional<std::vector<std::optional<std::string>>> rows_text_column(const ColumnAccessor& accessor,
                                                                        const RowColumns& rows) {
  if (std::holds_alternative<std::monostate>(accessor)) return std::nullopt;
  if (auto* f = std::get_if<RowFunction>(&accessor)) return rows_evaluate_texts(*f, rows.row_count);
  const std::string& name = std::get<std::string>(accessor);
  // A name may be present in both stores; `rows_build_texts` merges them row by row.
  const SharedList<double>* numbers = find_column(rows.numeric, name);
  const SharedList<std::string>* texts = find_column(rows.text, name);
  return rows_build_texts(numbers ? *numbers : nullptr, texts ? *texts : nullptr, rows.row_count);
}

}  // namespace qev_core::element
