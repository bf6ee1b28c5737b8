// All of the JSON module at once: reading (base/json_reader.hpp), writing
// (base/json_writer.hpp), looking into values (base/json_value.hpp) and record descriptors
// (base/json_record.hpp). New code includes the part it uses; this header serves the files
// that have not moved to them yet.
#pragma once

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_value.hpp"
#include "base/json_writer.hpp"
