#pragma once

#include <string>

#include "core/value.h"

namespace tovalo::core {

// The one rendering of a decoded value as text, used for record keys, group
// names, query values of the queue URL, messages and option labels:
//
//   null, absent      <nil>
//   text              the text itself, unquoted
//   boolean           true / false
//   number            shortest digits that read back; plain when the decimal
//                     exponent is -4..5 (0.0001, 100000), else exponent form
//                     with at least two exponent digits (1e+06, 1e-05);
//                     "-0", "+Inf", "-Inf", "NaN"
//   list              [a b]
//   map               map[a:true b:2] (keys ascending); an absent record map[]
std::string TextForm(const Value& value);
void AppendTextForm(std::string& out, const Value& value);

// A field that a record lacks (nullptr) renders as "<nil>".
std::string TextForm(const Value* maybeValue);
void AppendTextForm(std::string& out, const Value* maybeValue);

// The text form of a number alone.
std::string NumberTextForm(double number);

}  // namespace tovalo::core
