#include "sysdata/wipe_secret.h"

#include "platform/memory.h"

// The whole capacity: a text that shrank still holds its earlier characters
// behind its end.
void WipeSecret(std::string& text) {
  text.resize(text.capacity());
  platform::WipeMemory(text.data(), text.size());
  text.clear();
}

void WipeSecret(std::u16string& text) {
  text.resize(text.capacity());
  platform::WipeMemory(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

void WipeSecret(std::optional<std::string>& text) {
  if (text) WipeSecret(*text);
  text.reset();
}
