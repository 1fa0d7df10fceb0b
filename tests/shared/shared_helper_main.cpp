// The other process of the shared-utility tests. It reads one command per
// line from its standard input and answers each with one line:
//   mutex NAME       builds a NamedMutex of NAME (the rest of the line)  -> ok
//   lock MS|inf      Lock with that time-out                -> locked | failed
//   unlock           Unlock                                            -> ok
//   drop             destroys the NamedMutex                           -> ok
//   cache WORDS NAME builds a CacheSegment    -> created=0|1 words=XXXX,...
//                                                or unmapped
//   get              the words                           -> words=XXXX,...
//   set INDEX HEX    writes one word                                   -> ok
//   close            destroys the CacheSegment                         -> ok
// It ends at end of input; the test kills it to play a crashed holder.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "shared/shared_segment.h"

namespace {

std::string Words(lodera::CacheSegment& cache, unsigned count) {
  std::uint16_t* words = cache.Words();
  if (words == nullptr) return "unmapped";
  std::string text = "words=";
  for (unsigned i = 0; i < count; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, i == 0 ? "%04x" : ",%04x", words[i]);
    text += word;
  }
  return text;
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

}  // namespace

int main() {
  std::unique_ptr<lodera::NamedMutex> mutex;
  std::unique_ptr<lodera::CacheSegment> cache;
  unsigned cache_words = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string answer = "ok";
    if (command == "mutex") {
      mutex.reset();
      mutex = std::make_unique<lodera::NamedMutex>(Rest(in).c_str());
    } else if (command == "lock" && mutex) {
      std::string timeout;
      in >> timeout;
      const std::uint32_t ms =
          timeout == "inf" ? lodera::kInfinite : static_cast<std::uint32_t>(std::stoul(timeout));
      answer = mutex->Lock(ms) ? "locked" : "failed";
    } else if (command == "unlock" && mutex) {
      mutex->Unlock();
    } else if (command == "drop") {
      mutex.reset();
    } else if (command == "cache") {
      in >> cache_words;
      cache.reset();
      cache = std::make_unique<lodera::CacheSegment>(Rest(in).c_str(), cache_words);
      answer = cache->Words() == nullptr
                   ? "unmapped"
                   : std::string("created=") + (cache->WasCreated() ? "1 " : "0 ") +
                         Words(*cache, cache_words);
    } else if (command == "get" && cache) {
      answer = Words(*cache, cache_words);
    } else if (command == "set" && cache && cache->Words() != nullptr) {
      unsigned index = 0;
      std::string hex;
      in >> index >> hex;
      cache->Words()[index] = static_cast<std::uint16_t>(std::stoul(hex, nullptr, 16));
    } else if (command == "close") {
      cache.reset();
    } else {
      answer = "unknown " + line;
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
