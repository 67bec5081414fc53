// Application objects.
#include "objects/application.h"

namespace korvex {

CApplication::CApplication(ITokenLink* token, uint16_t index, CHandlePool& pool)
    : device_(token != nullptr ? token->Device() : nullptr), token_(token), index_(index), pool_(pool) {}

CApplication::~CApplication() {
  for (HandleRecord* r : containers_) pool_.Free(r);
  containers_.clear();
}

}  // namespace korvex
