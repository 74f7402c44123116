/*
 * Proves that a published token file is the expected one and later removes it.
 * ProtectedSupervisorRetirement sets the order: Capture takes and verifies a witness between two
 * `live` checks, and Retire runs that witness between two rounds of `exited` and `baseline`
 * checks. The token witness records the file's identity and keeps the pinned folders open from
 * capture to retirement, while the file itself is opened anew for each check. A retirement object
 * allows one capture and one retirement attempt, and a failed attempt is final.
 */
#include "client/runtime/protected/supervisor_retirement.h"

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {
namespace {

Status SupervisorCheck(const Context& ctx, const std::function<Status()>& step) {
  return AssemblyCheck(ctx, step, ErrProtectedSupervisor);
}

// Only error code 2, file not found on Windows, counts. Access denied, code 5, does not prove
// absence, so callers treat it as a failure.
bool Absent(const Result<platform::FileInfo>& info) {
  return !info && info.error().WinCode() == 2u;
}

}  // namespace

// Needs an unused publication: nothing attempted, created, pending, retired or held open. The
// witness is returned on failure as well, because it may already hold open handles.
ProtectedAcquired<ProtectedSupervisorTokenWitness> ProtectedSupervisorTokenWitness::Capture(
    const Context& ctx, std::shared_ptr<ProtectedTokenPublication> publication) {
  std::shared_ptr<ProtectedSupervisorTokenWitness> w(
      new ProtectedSupervisorTokenWitness(std::move(publication)));
  ProtectedTokenPublication* p = w->p_.get();
  Status captured = SupervisorCheck(ctx, [&]() -> Status {
    if (!p || p->attempted_ || p->retired_ || p->pending_ || p->created_ || p->file_.valid() ||
        !p->directories_.empty() || !p->trust_path_(p->path_)) {
      return ErrProtectedSupervisor;
    }
    p->current_ = p->path_;
    // These folder handles stay open after a successful capture; Verify and Retire check them
    // again before they touch the file.
    if (!p->PinDirectories() || !p->VerifyDirectories()) return ErrProtectedSupervisor;
    if (!w->OpenAndVerify(/*capture=*/true)) return ErrProtectedSupervisor;
    return w->CloseLeaf();
  });
  if (!captured) return {w, ErrProtectedSupervisor};
  w->captured_ = true;
  return {w, OkStatus()};
}

// With `capture` the file's identity is stored; otherwise it has to equal the stored one. The
// handle stays in `file_` after the check, and CloseLeaf releases it.
Status ProtectedSupervisorTokenWitness::OpenAndVerify(bool capture) {
  return ProtectedCall(
      [&]() -> Status {
        if (close_unconfirmed_ || p_->file_.valid() || !p_->VerifyDirectories() ||
            !p_->trust_path_(p_->path_)) {
          return ErrProtectedSupervisor;
        }
        Result<platform::FileHandle> h = p_->OpenInDataFolder(p_->path_);
        if (!h) return ErrProtectedSupervisor;
        p_->file_ = std::move(*h);
        Result<platform::FileInfo> info = ProtectedTokenInfo(p_->file_, /*folder=*/false);
        if (!info) return ErrProtectedSupervisor;
        if (capture) {
          p_->identity_ = info->id;
        } else if (info->id != p_->identity_) {
          return ErrProtectedSupervisor;
        }
        if (!p_->VerifyFile(p_->file_)) return ErrProtectedSupervisor;
        return PathIdentity();
      },
      ErrProtectedSupervisor);
}

// The name, not only the open handle, still leads to the captured file.
Status ProtectedSupervisorTokenWitness::PathIdentity() {
  Result<platform::FileInfo> named =
      platform::InfoInFolder(p_->DataFolder(), p_->path_.filename().string());
  if (!named || named->type != platform::FileType::kRegular || named->id != p_->identity_) {
    return ErrProtectedSupervisor;
  }
  return OkStatus();
}

Status ProtectedSupervisorTokenWitness::CloseLeaf() {
  if (close_unconfirmed_) return ErrProtectedSupervisor;
  if (!p_->file_.valid()) return OkStatus();
  // Set before the close and cleared only after it succeeds. A failed close leaves the flag up,
  // and later opens and closes are refused, so a handle in an unknown state is not used again.
  close_unconfirmed_ = true;
  if (!ProtectedBootstrapCall([&] { return platform::CloseFile(p_->file_); })) {
    return ErrProtectedSupervisor;
  }
  close_unconfirmed_ = false;
  return OkStatus();
}

// Closes the file, then the folders, last pinned first. An entry is dropped only after its close
// succeeds: with three folders and a failure on the second, two entries remain and the flag stays
// set.
Status ProtectedSupervisorTokenWitness::ClosePins() {
  if (!CloseLeaf()) return ErrProtectedSupervisor;
  while (!p_->directories_.empty()) {
    close_unconfirmed_ = true;
    if (!ProtectedBootstrapCall([&] { return platform::CloseFile(p_->directories_.back().h); })) {
      return ErrProtectedSupervisor;
    }
    p_->directories_.pop_back();
    close_unconfirmed_ = false;
  }
  return OkStatus();
}

Status ProtectedSupervisorTokenWitness::Verify(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedSupervisor;
  std::lock_guard lock(mu_);
  if (!captured_ || retire_attempted_ || retired_) return ErrProtectedSupervisor;
  Status opened = OpenAndVerify(/*capture=*/false);
  // Runs whatever OpenAndVerify returned, so a failed check does not skip the close; both results
  // are judged afterwards.
  Status closed = CloseLeaf();
  return SupervisorCheck(ctx, [&]() -> Status {
    if (!opened || !closed) return ErrProtectedSupervisor;
    return OkStatus();
  });
}

Status ProtectedSupervisorTokenWitness::Retire(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedSupervisor;
  std::lock_guard lock(mu_);
  if (retired_) return ctx.Done() ? Status(ErrProtectedSupervisor) : OkStatus();
  if (!captured_ || retire_attempted_ || close_unconfirmed_) return ErrProtectedSupervisor;
  // Set before the work starts, so a failed attempt cannot be repeated. A call after success
  // returns early above without touching the disk.
  retire_attempted_ = true;
  const std::string name = p_->path_.filename().string();
  Status done = SupervisorCheck(ctx, [&]() -> Status {
    if (!p_->VerifyDirectories()) return ErrProtectedSupervisor;
    Result<platform::FileInfo> named = platform::InfoInFolder(p_->DataFolder(), name);
    // A name that is already gone is accepted and the removal skipped; any other lookup error
    // stops here.
    if (!named && !Absent(named)) return ErrProtectedSupervisor;
    if (named) {
      if (!OpenAndVerify(/*capture=*/false)) {
        IgnoreError(CloseLeaf());
        return ErrProtectedSupervisor;
      }
      // Removed inside the pinned data folder, and only while the name is the file held open.
      Status removed = SupervisorCheck(ctx, [&]() -> Status {
        // Looked up again right before the removal, since the name could have come to lead to
        // another file after OpenAndVerify.
        Result<platform::FileInfo> still = platform::InfoInFolder(p_->DataFolder(), name);
        if (!still || still->id != p_->identity_) return ErrProtectedSupervisor;
        if (!platform::RemoveFileInFolder(p_->DataFolder(), name)) return ErrProtectedSupervisor;
        // The file has been removed by now, so the result of this cleanup does not change the
        // outcome.
        IgnoreError(platform::ForgetSecurity(p_->identity_));
        return OkStatus();
      });
      if (!removed || !CloseLeaf()) return ErrProtectedSupervisor;
      // Checked after CloseLeaf, because on Windows a deleted file's name can linger until its
      // last handle is closed.
      if (!Absent(platform::InfoInFolder(p_->DataFolder(), name))) return ErrProtectedSupervisor;
    }
    // Absence is checked once more by full path, now that the pinned folders are released.
    if (!ClosePins() || !Absent(platform::LinkInfo(p_->path_)) || ctx.Done()) {
      return ErrProtectedSupervisor;
    }
    return OkStatus();
  });
  if (!done) return ErrProtectedSupervisor;
  crypto::SecureWipe(std::span<char>(p_->token_));
  retired_ = true;
  return OkStatus();
}

// A failure at any point, even in the first `live` check, sets both flags, and later calls to
// Capture and Retire are refused.
Status ProtectedSupervisorRetirement::Capture(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (capture_attempted_ || capture_failed_ || retire_attempted_) return ErrProtectedSupervisor;
  Status captured = SupervisorCheck(ctx, [&]() -> Status {
    if (!SupervisorCheck(ctx, [&] { return a_.live(ctx); })) return ErrProtectedSupervisor;
    return SupervisorCheck(ctx, [&]() -> Status {
      capture_attempted_ = true;
      ProtectedAcquired<ProtectedSupervisorWitness> got = capture_(ctx);
      // Kept before the status is looked at, so handles held by a failed capture stay owned by
      // this object.
      witness_ = got.value;
      if (!got.status || !witness_ || !witness_->Verify(ctx)) return ErrProtectedSupervisor;
      // Asked again so that a child which stopped being live during the capture does not count as
      // captured.
      return SupervisorCheck(ctx, [&] { return a_.live(ctx); });
    });
  });
  if (!captured) {
    capture_attempted_ = true;
    capture_failed_ = true;
    return ErrProtectedSupervisor;
  }
  captured_ = true;
  return OkStatus();
}

Status ProtectedSupervisorRetirement::Retire(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedSupervisor;
  std::lock_guard lock(mu_);
  if (retired_) return ctx.Done() ? Status(ErrProtectedSupervisor) : OkStatus();
  if (!captured_ || capture_failed_ || retire_attempted_ || !witness_) {
    return ErrProtectedSupervisor;
  }
  retire_attempted_ = true;
  Status done = SupervisorCheck(ctx, [&]() -> Status {
    // The steps run in this order and stop at the first failure, so the witness is not touched
    // until `exited` and `baseline` have both passed. If the first `baseline` fails, for instance,
    // only two of the five steps run.
    for (const std::function<Status()>& step : std::initializer_list<std::function<Status()>>{
             [&] { return a_.exited(ctx); }, [&] { return a_.baseline(ctx); },
             [&] { return witness_->Retire(ctx); }, [&] { return a_.exited(ctx); },
             [&] { return a_.baseline(ctx); }}) {
      if (!SupervisorCheck(ctx, step)) return ErrProtectedSupervisor;
    }
    return OkStatus();
  });
  if (!done) return ErrProtectedSupervisor;
  retired_ = true;
  return OkStatus();
}

Result<std::shared_ptr<ProtectedSupervisorRetirement>> PrepareServiceProtectedSupervisorRetirement(
    const std::filesystem::path& data_folder, std::string_view token, std::string_view caller,
    ProtectedSupervisorAuthority authority) {
  if (!authority.live || !authority.exited || !authority.baseline) return ErrProtectedSupervisor;
  Result<std::unique_ptr<ProtectedTokenPublication>> made =
      PrepareServiceProtectedToken(data_folder, token, caller);
  if (!made) return ErrProtectedSupervisor;
  std::shared_ptr<ProtectedTokenPublication> expected = std::move(*made);
  // Puts the deployment switch test in front of `live`. Capture calls `live` before and after
  // taking the witness, so a switch set in between is noticed too. `exited` and `baseline` are
  // passed on unchanged.
  authority.live = [live = std::move(authority.live)](const Context& ctx) -> Status {
    if (DeploymentSwitchSet()) return ErrProtectedSupervisor;
    return live(ctx);
  };
  return std::make_shared<ProtectedSupervisorRetirement>(
      std::move(authority), [expected](const Context& ctx) {
        // The value is passed on beside a failed status, which lets the retirement object keep a
        // partly captured witness.
        ProtectedAcquired<ProtectedSupervisorTokenWitness> got =
            ProtectedSupervisorTokenWitness::Capture(ctx, expected);
        return ProtectedAcquired<ProtectedSupervisorWitness>{got.value, got.status};
      });
}

}  // namespace vantora::protecteddeploy
