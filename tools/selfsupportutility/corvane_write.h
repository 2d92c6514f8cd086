#pragma once

#include "agentconfig/corvane_read.h"

// The self-support utility's configuration object: the agent configuration reader, which on a
// 64-bit system first makes sure that the product's keys "Software\brellix" and
// "Software\brellix\Corvane" exist, creating them when missing. Those two keys are the only thing
// the utility ever writes; without the right to write them the object is still usable and the
// reason stays in GetLastErrorText.
//
// One thread at a time, like the reader.
class CCorvaneWrite : public CCorvaneRead {
 public:
  CCorvaneWrite();
  ~CCorvaneWrite() override;
};
