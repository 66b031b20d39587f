// date_state: the pickled state of a datetime.date, datetime or time,
// checked before the datetime module builds the object from it.
//
// date(state), datetime(state[, tzinfo]) and time(state[, tzinfo]) take
// their fields from the state's bytes as they stand, checking no more than
// the month (the hour, for a time): 2020-02-31 or an hour of 255 become an
// object that is no real day or time of day, whose arithmetic and
// comparisons answer wrong values.
#pragma once

#include "dates/civil.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

namespace date_state {

enum class Type { date, datetime, time };

// The type's name, as its module and pickles name it.
constexpr const char* name_of(Type type) {
    return type == Type::date ? "datetime.date" : type == Type::datetime ? "datetime.datetime" : "datetime.time";
}

// The size of the state of each type: a day in 4 bytes, a time of day in 6.
constexpr size_t state_size(Type type) {
    return (type == Type::time ? 0 : 4) + (type == Type::date ? 0 : 6);
}

// Whether the `state_size(type)` bytes at `b` hold a real day and time of
// day; `text` gets the fields as read, "YYYY-MM-DD HH:MM:SS.ffffff" (the
// parts the type has), for the caller's message.
inline bool real(Type type, const unsigned char* b, std::string& text) {
    char buffer[96];
    int length = 0;
    bool valid = true;
    if (type != Type::time) {
        // year (two bytes, big-endian), month (its top bit: a datetime's fold), day
        const int year = b[0] << 8 | b[1], month = type == Type::datetime ? b[2] & 0x7F : b[2], day = b[3];
        valid = zv::dates::valid_date(year, month, day);
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%s", year, month, day,
                               type == Type::datetime ? " " : "");
        b += 4;
    }
    if (type != Type::date) {
        // hour (its top bit: the fold of a time), minute, second, microsecond (three bytes)
        const int hour = type == Type::datetime ? b[0] : b[0] & 0x7F, minute = b[1], second = b[2];
        const long micro = static_cast<long>(b[3]) << 16 | b[4] << 8 | b[5];
        valid = valid && hour < 24 && minute < 60 && second < 60 && micro < 1000000;
        std::snprintf(buffer + length, sizeof buffer - length, "%02d:%02d:%02d.%06ld", hour, minute, second, micro);
    }
    text = buffer;
    return valid;
}

}  // namespace date_state
