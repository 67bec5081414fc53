// One application on a key, behind an application handle. It owns the records of the
// containers opened through it.
#pragma once

#include <cstdint>
#include <list>

#include "objects/handle_record.h"
#include "objects/token_link.h"

namespace korvex {

class CApplication {
 public:
  CApplication(ITokenLink* token, uint16_t index, CHandlePool& pool);
  virtual ~CApplication();
  CApplication(const CApplication&) = delete;
  CApplication& operator=(const CApplication&) = delete;

  ITokenLink* Token() const { return token_; }
  CKXDev* Device() const { return device_; }
  uint16_t Index() const { return index_; }
  // The record of this application's own handle, the parent of its containers' records.
  void SetRecord(HandleRecord* record) { record_ = record; }
  HandleRecord* Record() const { return record_; }

 private:
  CKXDev* device_;
  ITokenLink* token_;
  uint16_t index_;
  CHandlePool& pool_;
  HandleRecord* record_ = nullptr;
  std::list<HandleRecord*> containers_;
};

}  // namespace korvex
