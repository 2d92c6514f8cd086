#include <cstddef>
#include <cstdint>
#include <string>

#include "performance/math_parser.h"

// Parses and evaluates any text; only CParserException may leave the parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brellix::system::performance::CMathParser parser;
  parser.SetExpression(std::string(reinterpret_cast<const char*>(data), size));
  try {
    (void)parser.Evaluate();
  } catch (const brellix::system::performance::CParserException&) {
    // Refused texts are the expected outcome for most inputs.
  }
  parser.SetOptimize(true);
  try {
    parser.Parse();
    (void)parser.Evaluate();
  } catch (const brellix::system::performance::CParserException&) {
    // As above.
  }
  return 0;
}
