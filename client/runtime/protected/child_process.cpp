/*
 * Starts one child process from an image that was hashed beforehand, and keeps proving afterwards
 * that image, process and job are still the ones it began with. Create checks the spec, then the
 * image, then prepares environment, job and command line, and spawns last, so a refusal in those
 * earlier steps starts no process. A normal run goes Create, Resume, Wait, Close; Terminate is the
 * other way to empty the job, which Close requires. Resume, Terminate and Close set one-way flags
 * under mu_, so a call that fails after setting its flag cannot be repeated.
 */
#include "client/runtime/protected/child_process.h"

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/command_line.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {
namespace {

// These two limits bound the arguments one by one, not their sum: 16 arguments of 512 bytes pass
// here, yet their 8192 ASCII characters already overflow the command line, which
// ProtectedChildCommandLine refuses.
constexpr size_t kMaxArgs = 16;
constexpr size_t kMaxArgBytes = 512;
constexpr size_t kImagePiece = 64 * 1024;

bool NoBreaks(std::string_view text) {
  // The explicit length 3 matters: the literal starts with a NUL, so without it the set would be
  // empty and nothing would be found.
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// An absolute, clean path that is not a UNC path.
bool PlainAbsolute(const std::filesystem::path& p) {
  const std::string text = p.string();
  // A path that normalizing would change is refused, not repaired: "/opt/x/../v.exe" becomes
  // "/opt/v.exe", differs from the input and fails.
  return p.is_absolute() && p.lexically_normal() == p && !text.starts_with("\\\\") &&
         NoBreaks(text);
}

}  // namespace

bool ValidProtectedChildSpec(const ProtectedChildSpec& spec) {
  // An empty std::function throws when called, so a missing trust callback has to be refused
  // before Create uses it.
  if (!spec.trust || AllZero(spec.digest)) return false;
  const std::string image = spec.image.string();
  if (!PlainAbsolute(spec.image) || image.find('"') != std::string::npos) return false;
#if defined(_WIN32)
  // The size test comes first so that image[1] exists. The search from index 2 skips the drive's
  // own colon: "C:\a.exe" passes, "C:\a.exe:s" does not.
  if (image.size() < 4 || image[1] != ':' || image.find(':', 2) != std::string::npos) {
    return false;
  }
#else
  if (image.find(':') != std::string::npos) return false;
#endif
  const std::string extension = spec.image.extension().string();
  if (strings::AsciiLower(extension) != ".exe") return false;
  if (spec.args.empty() || spec.args.size() > kMaxArgs) return false;
  Result<platform::Sid> owner = platform::ParseSid(spec.owner);
  // Parsing and printing must give back the same text, so "s-1-5-18" fails. ProcessIdentity later
  // compares the process user's SID with this string as text, which works only for the canonical
  // form.
  if (!owner || owner->ToString() != spec.owner) return false;
  for (const std::string& arg : spec.args) {
    // Create appends the flag and its value itself. The prefix test also refuses the joined form
    // "--protected-parent-handle=1", so a caller cannot supply a competing value.
    if (arg.size() > kMaxArgBytes || !NoBreaks(arg) || arg.starts_with(kParentHandleFlag)) {
      return false;
    }
  }
  return true;
}

Result<std::u16string> ProtectedChildCommandLine(std::span<const std::string> argv) {
  std::optional<std::u16string> line =
      strings::Utf8ToUtf16Exact(strings::JoinWindowsCommandLine(argv));
  // The size leaves out the terminating zero, hence the added 1: 8191 units make 8192 and pass,
  // 8192 units make 8193 and fail.
  if (!line || line->size() + 1 > kMaxProtectedCommandLine) return ErrProtectedChild;
  return std::move(*line);
}

Result<std::vector<std::string>> ProtectedChildEnvironmentEntries(
    const ProtectedChildFolders& folders) {
  for (const std::filesystem::path* p :
       {&folders.program_data, &folders.program_files, &folders.windows}) {
    if (!PlainAbsolute(*p)) return ErrProtectedChild;
  }
  const std::string data = folders.program_data.string();
  const std::string files = folders.program_files.string();
  const std::string windows = folders.windows.string();
  // For "C:\Windows" the root name is "C:", without the backslash.
  const std::string drive = folders.windows.root_name().string();
  return std::vector<std::string>{
      "ALLUSERSPROFILE=" + data, "ProgramData=" + data,  "ProgramFiles=" + files,
      "ProgramW6432=" + files,   "SystemDrive=" + drive, "SystemRoot=" + windows,
      "windir=" + windows,
  };
}

std::string ProtectedChildObjectSddl(std::string_view owner) {
  const std::string o(owner);
  // P keeps inherited entries out, so the one entry is the whole access list. The owner is pasted
  // in unescaped; Create passes it only after ValidProtectedChildSpec has accepted it as a SID.
  return "O:" + o + "G:" + o + "D:P(A;;GA;;;" + o + ")";
}

Result<std::unique_ptr<ProtectedChild>> ProtectedChild::Create(
    const Context& ctx, ProtectedChildSpec spec, const ProtectedChildFolders& folders) {
  if (!ProtectedPipeContext(ctx) || !ValidProtectedChildSpec(spec)) return ErrProtectedChild;
  auto child = std::unique_ptr<ProtectedChild>(new ProtectedChild());
  child->spec_ = std::move(spec);
  // The parameter `spec` has been moved from, so everything below reads the child's own copy.
  const ProtectedChildSpec& s = child->spec_;
  // Runs once before the image is opened and again after it is hashed, so trust lost during the
  // reading still refuses the child.
  auto trusted = [&] {
    return AssemblyCheck(
        ctx, [&] { return s.trust(ctx, s.image); }, ErrProtectedChild);
  };
  if (!trusted()) return ErrProtectedChild;
  // Read through the handle that stays open while the child lives.
  Result<platform::FileHandle> image =
      platform::OpenNoFollow(s.image, {.access = platform::FileAccess::kRead, .never_block = true});
  if (!image) return ErrProtectedChild;
  child->image_ = std::move(*image);
  Result<platform::FileInfo> info = platform::Info(child->image_);
  if (!info || info->type != platform::FileType::kRegular || info->links != 1 || info->size < 1 ||
      info->size > kMaxProtectedImageBytes) {
    return ErrProtectedChild;
  }
  // ImageIdentity compares against this record, so it must be filled first. The call below then
  // also shows that the path still leads to the opened file.
  child->image_info_ = *info;
  if (!child->ImageIdentity()) return ErrProtectedChild;
  crypto::Sha256Hasher hasher;
  uint64_t offset = 0;
  // Reads until an empty piece and counts the bytes: with full pieces, 100000 bytes arrive as
  // 65536, 34464 and then nothing. The total must equal the recorded size, so a file that grew or
  // shrank meanwhile is refused.
  for (;;) {
    Result<std::string> piece = platform::ReadFileAt(child->image_, offset, kImagePiece);
    if (!piece) return ErrProtectedChild;
    if (piece->empty()) break;
    hasher.Update(*piece);
    offset += piece->size();
  }
  crypto::Sha256Digest digest = hasher.Finish();
  const bool same = offset == info->size && crypto::ConstantTimeEqual(digest, s.digest);
  if (!same || !trusted()) return ErrProtectedChild;

  Result<std::vector<std::string>> environment = ProtectedChildEnvironmentEntries(folders);
  if (!environment) return ErrProtectedChild;
  // A fresh job of its own that ends the child when the job's handle closes.
  Result<std::string> job_name = ids::RandomHex(16);
  if (!job_name) return ErrProtectedChild;
  Result<platform::NamedJob> job =
      platform::CreateNamedJob(strings::Utf8ToUtf16("vantora-protected-child-" + *job_name),
                               ProtectedChildObjectSddl(s.owner));
  if (!job) return ErrProtectedChild;
  child->job_ = std::move(*job);
  // The limits are read back after being set, and must be exactly this one: an additional limit
  // refuses the child just as a missing one does.
  Result<uint32_t> limits = [&]() -> Result<uint32_t> {
    if (Status set = child->job_.SetLimits(platform::kJobLimitKillOnJobClose); !set) {
      return set.error();
    }
    return child->job_.ReadLimits();
  }();
  if (!limits || *limits != platform::kJobLimitKillOnJobClose) return ErrProtectedChild;
  // The one handle the child inherits: this process, so that the child can pin its parent.
  Result<platform::ProcessHandle> self = platform::OpenProcess(platform::CurrentProcessId());
  if (!self) return ErrProtectedChild;
  platform::SpawnOptions options;
  options.exe = s.image;
  options.argv = {s.image.string()};
  options.argv.insert(options.argv.end(), s.args.begin(), s.args.end());
  options.argv.push_back(std::string(kParentHandleFlag));
  // The number names the same handle that is inherited below; `self` stays in scope past Spawn, so
  // it is still open when the child is made.
  options.argv.push_back(std::to_string(platform::HandleToken(self->handle())));
  // Only the verdict is used here, not the text: a line too long or ill-formed is refused before a
  // process exists.
  if (!ProtectedChildCommandLine(options.argv)) return ErrProtectedChild;
  options.environment = std::move(*environment);
  options.working_dir = s.image.parent_path();
  options.inherited_handle = self->handle();
  options.suspended = true;
  // The launch pipe's name is the child's secret with its parent: no other account may read it
  // from the child's command line.
  options.private_arguments = true;
  Result<platform::Child> started = platform::Spawn(ctx, std::move(options));
  if (!started) return ErrProtectedChild;
  // Member and LiveLocked read child_, so it is stored first. LiveLocked runs without mu_ here
  // because no other caller has the object yet.
  child->child_ = std::move(*started);
  // Into the job before it runs a single instruction.
  if (!child->job_.AssignProcess(child->child_.Pid(), child->child_.StartTicks()) ||
      !child->Member() || !child->LiveLocked(ctx)) {
    return ErrProtectedChild;
  }
  return child;
}

ProtectedChild::~ProtectedChild() {
  // Closing the job's handle ends whatever still runs in it.
  job_.Close();
}

platform::ProcessId ProtectedChild::Pid() const { return child_.Pid(); }

// Takes no lock: ProcessIdentity calls it while Resume or Live holds mu_, and locking that mutex
// again would be an error.
Status ProtectedChild::Member() {
  Result<bool> member = job_.IsProcessInJob(child_.Pid());
  if (!member || !*member) return ErrProtectedChild;
  return OkStatus();
}

Status ProtectedChild::Resume(const Context& ctx) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedChild;
  std::lock_guard lock(mu_);
  if (resume_attempted_ || terminate_attempted_ || !LiveLocked(ctx)) return ErrProtectedChild;
  // Set after the liveness check but before the call: a failed check leaves Resume available,
  // while a failed resume is final.
  resume_attempted_ = true;
  Result<int> previous = child_.Resume();
  // A previous count of 1 means this call released the child. With 2 it would still be suspended,
  // and with 0 it was not suspended before; either way resumed_ stays false.
  if (!previous || *previous != 1) return ErrProtectedChild;
  resumed_ = true;
  return OkStatus();
}

Status ProtectedChild::Terminate(const Context& ctx) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedChild;
  std::lock_guard lock(mu_);
  if (terminate_attempted_) return ErrProtectedChild;
  // Set before the job is touched, so even a failed termination bars Resume and Live from then on.
  terminate_attempted_ = true;
  if (!job_.TerminateJob(1)) return ErrProtectedChild;
  return OkStatus();
}

// Does not wait. The error means either that something still runs or that the count could not be
// read.
Status ProtectedChild::Exited(const Context& ctx) {
  if (!ProtectedPipeContext(ctx) || closed_) return ErrProtectedChild;
  Result<uint32_t> active = job_.ActiveProcessCount();
  if (!active || *active != 0) return ErrProtectedChild;
  return OkStatus();
}

// The image handle still shows the file recorded at creation, unchanged, under its path.
Status ProtectedChild::ImageIdentity() {
  if (!image_.valid()) return ErrProtectedChild;
  Result<platform::FileInfo> now = platform::Info(image_);
  if (!now || now->id != image_info_.id || now->size != image_info_.size ||
      now->mtime_sec != image_info_.mtime_sec || now->mtime_nsec != image_info_.mtime_nsec ||
      now->attributes != image_info_.attributes || now->links != 1 ||
      now->type != platform::FileType::kRegular) {
    return ErrProtectedChild;
  }
  // The handle would go on showing the old file if another were put under the path, so the path
  // itself is compared too.
  Result<bool> same = platform::SameFile(image_, spec_.image);
  return same && *same ? OkStatus() : Status(ErrProtectedChild);
}

// The process is the one started (id and start time); live, it runs the image as the owner.
Status ProtectedChild::ProcessIdentity(bool live) {
  if (child_.Pid() <= 0 || child_.StartTicks() == 0) return ErrProtectedChild;
  Result<platform::ProcessHandle> now = platform::OpenProcess(child_.Pid());
  // A process id can be reused after an exit; the start time tells a later process with the same
  // id apart.
  if (!now || now->StartTicks() != child_.StartTicks() || now->Running() != live) {
    return ErrProtectedChild;
  }
  if (live) {
    Result<platform::Sid> user = now->UserSid();
    if (!user || user->ToString() != spec_.owner) return ErrProtectedChild;
    // A suspended child here has not taken on its image yet (it waits before the program is
    // loaded); once resumed it must run the image.
    if (resumed_) {
      Result<std::filesystem::path> image = now->ImagePath();
      if (!image || !platform::SamePath(*image, spec_.image)) {
        return ErrProtectedChild;
      }
    }
  }
  return Member();
}

// Resume and Live call this with mu_ held.
Status ProtectedChild::LiveLocked(const Context& ctx) {
  if (!ProtectedPipeContext(ctx) || close_attempted_ || closed_ || terminate_attempted_) {
    return ErrProtectedChild;
  }
  return AssemblyCheck(
      ctx,
      [&]() -> Status {
        if (!spec_.trust(ctx, spec_.image) || !ImageIdentity() || !ProcessIdentity(true)) {
          return ErrProtectedChild;
        }
        Result<uint32_t> active = job_.ActiveProcessCount();
        return active && *active > 0 ? OkStatus() : Status(ErrProtectedChild);
      },
      ErrProtectedChild);
}

Status ProtectedChild::Live(const Context& ctx) {
  std::lock_guard lock(mu_);
  // After a failed resume the child's state is unknown, and resume_attempted_ is never cleared, so
  // Live refuses for good.
  if (resume_attempted_ && !resumed_) return ErrProtectedChild;
  return LiveLocked(ctx);
}

Status ProtectedChild::Close(const Context& ctx) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedChild;
  std::lock_guard lock(mu_);
  if (closed_) return OkStatus();
  if (close_attempted_) return ErrProtectedChild;
  // Checked before close_attempted_ is set, so closing too early costs nothing: the same call can
  // succeed once the job is empty.
  Result<uint32_t> active = job_.ActiveProcessCount();
  if (!active || *active != 0) return ErrProtectedChild;
  close_attempted_ = true;
  // If this fails, the job's handle stays open until the destructor closes it, and later Close
  // calls are refused.
  if (!platform::CloseFile(image_)) return ErrProtectedChild;
  job_.Close();
  closed_ = true;
  return OkStatus();
}

// Holds no lock, so another thread can call Terminate during the wait. A child that is still
// suspended will not exit by itself; it needs Resume or Terminate.
Result<int> ProtectedChild::Wait(const Context& ctx) {
  Result<platform::ExitInfo> exit = platform::Wait(child_, ctx);
  if (!exit) return ErrProtectedChild;
  return exit->exit_code;
}

}  // namespace vantora::protecteddeploy
