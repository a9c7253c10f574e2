// Encrypts each argument (UTF-8) with Cipher::create under the machine's cipher settings and prints
// one Base64 text per line ("<empty>" for an empty answer).
#include <iostream>

#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"

int main(int argc, char** argv) {
  const auto cipher = tessaband::Cipher::create();
  if (!cipher) return 3;
  for (int i = 1; i < argc; ++i) {
    const std::string text = StringUtl::toUtf8(cipher->encryptString(StringUtl::fromUtf8(argv[i])));
    std::cout << (text.empty() ? "<empty>" : text) << "\n";
  }
  return 0;
}
