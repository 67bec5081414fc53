// Container objects: the container record, the container type and the certificates.
#include "objects/container.h"

#include <cstring>
#include <vector>

#include "device/status.h"
#include "objects/agreement.h"
#include "objects/application.h"
#include "objects/session_key.h"
#include "objects/out_buffer.h"

namespace korvex {

CContainer::CContainer(CApplication* application, const std::string& name, uint16_t containerIndex, CHandlePool& pool)
    : application_(application),
      device_(application->Device()),
      name_(name),
      appIndex_(application->Index()),
      containerIndex_(containerIndex),
      pool_(pool) {}

// Session keys are released on the device as their objects go.
CContainer::~CContainer() {
  for (HandleRecord* r : keys_) {
    delete static_cast<CKey*>(r->object);
    pool_.Free(r);
  }
  keys_.clear();
  for (HandleRecord* r : agreements_) {
    delete static_cast<CAgreement*>(r->object);
    pool_.Free(r);
  }
  agreements_.clear();
}

uint8_t CContainer::CertificateKind(BOOL bSignFlag) {
  if (bSignFlag == 0) return kCertEnc;
  if (bSignFlag == 2) return kCertCa;
  return kCertSign;
}

std::string CContainer::RecordName(const uint8_t record[kContainerRecordSize]) {
  const char* p = reinterpret_cast<const char*>(record);
  return std::string(p, strnlen(p, ContainerRecord::kNameSize));
}

uint32_t CContainer::Prepare(uint8_t record[kContainerRecordSize]) {
  uint32_t rv = application_->Select();
  if (rv != 0) return rv;
  // The selection and the record are asked of the device unless this connection still knows
  // them (nobody else has used the device since it read them, and nothing changed them).
  rv = device_->OpenContainerRecord(containerIndex_, record);
  if (rv != 0) return rv;
  // Deleted (through another handle, or by another program): the slot is free or reused.
  if (record[ContainerRecord::kState] == ContainerRecord::kStateFree || RecordName(record) != name_)
    return SAR_FILE_NOT_EXIST;
  return 0;
}

uint32_t CContainer::GetContainerType(ULONG* pulContainerType) {
  if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  const uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  *pulContainerType = record[ContainerRecord::kType];
  return SAR_OK;
}

uint32_t CContainer::ImportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  if (pbCert == nullptr || ulCertLen == 0) return SAR_INVALIDPARAMERR;
  if (ulCertLen > kMaxCertificate) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  const uint8_t kind = CertificateKind(bSignFlag);
  rv = device_->ImportCertificate(kind, pbCert, ulCertLen);
  if (rv != 0) return rv;
  // The certificate is stored; its flag goes into the record as the device now holds it.
  rv = device_->OpenContainerRecord(containerIndex_, record);
  if (rv != 0) return rv;
  const size_t flag = kind == kCertEnc    ? ContainerRecord::kEncCertFlag
                      : kind == kCertSign ? ContainerRecord::kSignCertFlag
                                          : ContainerRecord::kCaCertFlag;
  record[flag] = 1;
  return device_->WriteContainerTable(record);
}

uint32_t CContainer::ExportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  if (pulCertLen == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  std::vector<uint8_t> cert(kMaxCertificate);
  uint32_t length = kMaxCertificate;
  rv = device_->ExportCertificate(CertificateKind(bSignFlag), cert.data(), &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kCertificate);
  if (length > kMaxCertificate) return SAR_FAIL;
  return CopyOut(pbCert, pulCertLen, cert.data(), length);
}

}  // namespace korvex
