#pragma once
// Generic JSON values (payloads) read through the strict reader, and writing through nlohmann.
//
// Reading keeps the reader's rules inside payloads: the depth limit, UTF-8 checks and the number
// classes (unsigned -> number_unsigned, signed -> number_integer, double -> number_float). An
// object keeps each key once, the last occurrence winning, in ascending byte order of its keys.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/reader.hpp"

namespace orvik::json {

// Reads the next value, whatever its kind, into a generic value.
Result<void> read_value(Reader& reader, nlohmann::json& out);

// Parses a whole text as one generic value (whitespace around it allowed, nothing else).
Result<nlohmann::json> parse_value(std::string_view text);

// Compact text: no whitespace at all. Strings are escaped only where JSON requires (`\b \t \n
// \f \r`, other controls as lowercase `\u00xx`); "/" and non-ASCII are written as they are.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// Pretty text with a two-space indent, "[]" / "{}" for empty containers, no final newline.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

}  // namespace orvik::json
