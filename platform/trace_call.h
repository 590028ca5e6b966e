// How platform/seam.cpp describes one seam call to the trace: its inputs,
// then the backend's call (or, in a replay, the recorded one), then its
// results. While no trace runs, trace_active() is false and nothing of
// this is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

struct trace_recorded;

// A trace line's JSON, keys kept in the order they were written.
using trace_json = nlohmann::ordered_json;

struct trace_call {
    const char* name;
    trace_json in = trace_json::object();
    trace_json out = trace_json::object();
    const trace_recorded* recorded = nullptr;  // a replay's record of this call
    std::uint64_t t = 0;                       // when it began, ms since the trace began
};

bool trace_active();

trace_call trace_begin(const char* name);
void trace_in_num(trace_call& c, const char* key, std::int64_t value);
void trace_in_handle(trace_call& c, const char* key, const void* handle);
void trace_in_text(trace_call& c, const char* key, const char* text);
void trace_in_hex(trace_call& c, const char* key, const void* bytes, std::size_t size);
// Bytes sent to a device: "length", "sha256" and "head" (the first 16).
void trace_in_data(trace_call& c, const std::uint8_t* bytes, std::size_t size);
// True: call the backend. In a replay, checks the inputs against the
// record and returns false; a difference stops the replay, and from then on
// (this call included) it is true again.
bool trace_live(trace_call& c);

// Each result: written from *value, or in a replay stored into it.
void trace_out_num(trace_call& c, const char* key, std::int64_t* value);
void trace_out_bool(trace_call& c, const char* key, bool* value);
void trace_out_handle(trace_call& c, const char* key, void** handle);
// size bytes at buffer; in a replay the recorded ones, at most capacity.
// Returns how many there are (in a replay with an unusable record: 0, and
// the capacity zeroed).
std::size_t trace_out_hex(trace_call& c, const char* key, void* buffer, std::size_t size, std::size_t capacity);
// A NUL-ended text in a buffer of capacity bytes.
void trace_out_text(trace_call& c, const char* key, char* buffer, std::size_t capacity);
// count characters of NUL-ended names (QueryDosDeviceA's list).
void trace_out_names(trace_call& c, const char* key, char* buffer, std::size_t count, std::size_t capacity);
void trace_end(trace_call& c);

// The replay's side (platform/trace_replay.cpp). When the record does not
// hold what is asked, each stops the replay (trace_replay_bad) and gives a
// harmless value: 0, false, an empty text.
bool trace_replay_running();
void trace_replay_match(trace_call& c);
std::int64_t trace_replay_num(const trace_call& c, const char* key);
bool trace_replay_bool(const trace_call& c, const char* key);
std::string trace_replay_string(const trace_call& c, const char* key);
std::string trace_replay_names(const trace_call& c, const char* key);  // NUL-ended names, joined
// The recorded result `what` is missing or unusable: the replay stops. The
// caller leaves the result at a harmless value.
void trace_replay_bad(const trace_call& c, const char* what);
// The replay has stopped: calls go to the backend.
bool trace_replay_stopped();
// Bytes (a device's name, a text a controller sent) as a JSON string: each
// byte one character, U+0000 to U+00FF, so that any bytes survive the trip.
trace_json trace_text(const std::string& bytes);
// The bytes a JSON string holds, written as trace_text writes them; false
// for anything else (not a string, a character past U+00FF).
bool trace_bytes(const trace_json& value, std::string* bytes);
// A value as one line of the trace: compact, ASCII only.
std::string trace_dump(const trace_json& value);

// A recorded number that does not fit the result's type is unusable: it
// would be cut to another value (4294967296 to 0).
template <typename T>
void trace_out(trace_call& c, const char* key, T* value)
{
    std::int64_t v = static_cast<std::int64_t>(*value);
    trace_out_num(c, key, &v);
    if (c.recorded && !std::in_range<T>(v)) {
        trace_replay_bad(c, key);
        v = 0;
    }
    *value = static_cast<T>(v);
}
