#pragma once
// The ini scanner: reads bytes into a document whose slice texts, joined in
// order, are the input. A syntax error raises std::runtime_error
// "ini-file syntax error: line N" and returns nothing.
//
// Items start at the beginning of the input, after each line end that ends
// an item, and right after a header's "]": "#", ";" or a line end open a
// comment block, "[" a section header, a letter an option; leading blanks are
// allowed before a header or an option only. A line end is "\n" (a carriage
// return is an ordinary byte).

#include "frame/ini/ini_document.hpp"

#include <cstddef>

cf_ini_slices_t ini_scan(const char* begin, const char* end);
cf_ini_slices_t cf_ini_parse(const char* data, size_t size);
