// LMTP: the store behind the sessions. Recipients are looked up in the
// server mail engine's profile as the new-mail thread looks them up; a
// letter is handed over into the arrival directory as an item already
// claimed by this process and delivered through the delivery steps, and
// each recipient's answer says whether its copy is on disk.
#pragma once

#include "internal/lmtp/lmtp_backend.h"

namespace lmtp {

// The profile's LMTP line ("LMTP :size.BYTES :unknown.refuse|postmaster").
struct StoreSettings {
  std::uint64_t maxSize = 0;
  bool unknownToPostmaster = false;
};
StoreSettings ReadStoreSettings();

class StoreBackend : public Backend {
 public:
  Limits limits() override;
  RecipientVerdict recipient(const std::string& localPart) override;
  std::unique_ptr<Letter> begin(std::string* error) override;
};

}  // namespace lmtp
