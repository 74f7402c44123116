// The machine-wide network owner lease as the protected bootstrap's owner: held while the lease
// proves itself held, closed by closing the lease. The service assembly and the retirement audit
// hand it out, and the assembly's later steps find the lease again through it.
#pragma once

#include <memory>

#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/protected/bootstrap.h"

namespace vantora::protecteddeploy {

class ProtectedLeaseOwner : public ProtectedBootstrapOwner {
 public:
  explicit ProtectedLeaseOwner(std::shared_ptr<networkhost::ownership::NetworkOwnerLease> lease)
      : lease_(std::move(lease)) {}
  Status Close() override {
    if (!lease_) return networkhost::ownership::errNetworkOwner;
    return lease_->Close();
  }
  bool Held() override { return lease_ && lease_->Held(); }
  const std::shared_ptr<networkhost::ownership::NetworkOwnerLease>& lease() const { return lease_; }

 private:
  std::shared_ptr<networkhost::ownership::NetworkOwnerLease> lease_;
};

}  // namespace vantora::protecteddeploy
