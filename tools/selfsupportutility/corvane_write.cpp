#include "tools/selfsupportutility/corvane_write.h"

CCorvaneWrite::CCorvaneWrite() {
  if (Is64Bit() == 0) return;
  // A failure leaves its reason on the object; the checks that follow report what they miss.
  for (const char* key : {"Software\\brellix", "Software\\brellix\\Corvane"}) {
    if (CreateKey(key) == 0) break;
  }
}

CCorvaneWrite::~CCorvaneWrite() = default;
