// Sequence entries as tests write them: SpiAction records built in one line.
#pragma once

#include <cstdint>

#include <lodera/spifns.h>

namespace lodera::test {

// Stores the data pointer without copying, so the buffer must outlive every use of the action.
// Length counts words, not bytes: a buffer of 600 unsigned shorts takes 600.
inline SpiAction Transfer(SpiAction::SpiActionType type, std::uint32_t address,
                          std::uint32_t length, unsigned short* data) {
  // The braces keep fields not assigned below, such as name and value, from holding indeterminate
  // values.
  SpiAction action{};
  action.type = type;
  action.address = address;
  action.length = length;
  action.data = data;
  return action;
}

inline SpiAction Read(std::uint32_t address, std::uint32_t length, unsigned short* data) {
  return Transfer(SpiAction::Read, address, length, data);
}

inline SpiAction Write(std::uint32_t address, std::uint32_t length, unsigned short* data) {
  return Transfer(SpiAction::Write, address, length, data);
}

// Keeps only the pointers: string literals are fine, but a temporary string's c_str() dangles once
// the statement ends.
inline SpiAction SetVar(const char* name, const char* value) {
  SpiAction action{};
  action.type = SpiAction::SetVar;
  action.name = name;
  action.value = value;
  action.data = nullptr;
  return action;
}

}  // namespace lodera::test
