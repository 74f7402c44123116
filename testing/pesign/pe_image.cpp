/*
 * Builds a small PE32+ image in a string, has osslsigncode sign it, and can then add bytes to the
 * signed file's certificate table. The signing path goes from MinimalPeImage through a temporary
 * file to SignImage, which runs the tool in a forked child and judges it by its exit code.
 * WithUnsignedTail works on bytes in memory: it finds the table through the image's own headers
 * and returns its input unchanged when a check on them does not hold.
 */
#include "testing/pesign/pe_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace vantora::testing {
namespace {

// The PE header directly follows the 64-byte DOS header. The headers end at 0x40 + 4 + 20 + 240 +
// 40 = 0x170, which fits the 0x200 bytes set aside, so the section's data starts at 0x200 and the
// file is 0x400 bytes long.
constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kSectionSize = 0x200;

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Runs `argv` to its end with its output discarded; its exit code, or -1.
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    // _exit leaves the stdio buffers copied from the parent unflushed. A program that cannot be
    // started ends as 127, which HaveOsslsigncode reports as false.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Without the unsigned char step, a byte such as 0x80 could be sign-extended and set the higher
  // bits of the result.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::string MinimalPeImage(std::string_view payload, std::string_view head) {
  std::string b(kHeadersSize + kSectionSize, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The erased and inserted lengths are equal, so nothing behind them moves. A head of 100 bytes
  // is cut to 58 and ends before the pointer at 0x3C.
  b.replace(2, std::min<size_t>(head.size(), 0x3C - 2), head.substr(0, 0x3C - 2));
  Put32(b, 0x3C, kPeOffset);
  // PE signature and COFF header: x64, one section, an optional header of 240 bytes.
  b.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  const size_t coff = kPeOffset + 4;
  Put16(b, coff, 0x8664);
  Put16(b, coff + 2, 1);
  Put16(b, coff + 16, 240);
  Put16(b, coff + 18, 0x22);  // executable, large-address aware
  // PE32+ optional header.
  const size_t opt = coff + 20;
  Put16(b, opt, 0x20B);
  Put32(b, opt + 4, kSectionSize);   // SizeOfCode
  Put32(b, opt + 16, 0x1000);        // AddressOfEntryPoint
  Put32(b, opt + 20, 0x1000);        // BaseOfCode
  Put64(b, opt + 24, 0x140000000);   // ImageBase
  Put32(b, opt + 32, 0x1000);        // SectionAlignment
  Put32(b, opt + 36, 0x200);         // FileAlignment
  Put16(b, opt + 40, 6);             // OS version
  Put16(b, opt + 48, 6);             // subsystem version
  // The headers take the first 0x1000 of address space, and the section's 0x200 bytes round up to
  // another 0x1000.
  Put32(b, opt + 56, 0x2000);        // SizeOfImage
  Put32(b, opt + 60, kHeadersSize);  // SizeOfHeaders
  Put16(b, opt + 68, 3);             // console subsystem
  Put16(b, opt + 70, 0x8160);        // DLL characteristics
  Put64(b, opt + 72, 0x100000);      // stack reserve
  Put64(b, opt + 80, 0x1000);        // stack commit
  Put64(b, opt + 88, 0x100000);      // heap reserve
  Put64(b, opt + 96, 0x1000);        // heap commit
  Put32(b, opt + 108, 16);           // NumberOfRvaAndSizes
  // One section header after the 16 data directories.
  const size_t sec = opt + 240;
  b.replace(sec, 5, ".text");
  Put32(b, sec + 8, kSectionSize);   // VirtualSize
  Put32(b, sec + 12, 0x1000);        // VirtualAddress
  Put32(b, sec + 16, kSectionSize);  // SizeOfRawData
  Put32(b, sec + 20, kHeadersSize);  // PointerToRawData
  Put32(b, sec + 36, 0x60000020);    // code, execute, read
  b.replace(kHeadersSize, std::min<size_t>(payload.size(), kSectionSize),
            payload.substr(0, kSectionSize));
  return b;
}

bool HaveOsslsigncode() { return Run({"osslsigncode", "--version"}) == 0; }

Status SignImage(const std::filesystem::path& in, const std::filesystem::path& out,
                 const winsign::Signer& signer) {
  std::error_code ec;
  std::filesystem::remove(out, ec);
  const int code =
      Run({"osslsigncode", "sign", "-certs", signer.cert_pem.string(), "-key",
           signer.key_pem.string(), "-h", "sha256", "-in", in.string(), "-out", out.string()});
  if (code != 0) {
    return Error::WithText(
        "", "osslsigncode sign " + in.string() + " exited with " + std::to_string(code));
  }
  return {};
}

Status WriteSignedImage(const std::filesystem::path& out, const winsign::Signer& signer,
                        std::string_view payload, std::string_view head) {
  const std::filesystem::path unsigned_image = out.string() + ".unsigned";
  {
    // The enclosing block closes the stream, so the buffered bytes are flushed before osslsigncode
    // opens the file.
    std::ofstream f(unsigned_image, std::ios::binary | std::ios::trunc);
    const std::string bytes = MinimalPeImage(payload, head);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) return Error::WithText("", "write " + unsigned_image.string());
  }
  // The status is held until the unsigned copy is removed, so the copy goes after a failed signing
  // too.
  Status s = SignImage(unsigned_image, out, signer);
  std::error_code ec;
  std::filesystem::remove(unsigned_image, ec);
  return s;
}

std::string WithUnsignedTail(std::string image, std::string_view extra, UnsignedTail where) {
  if (image.size() < 0x40) return image;
  const uint32_t pe = Get32(image, 0x3C);
  if (uint64_t{pe} + 24 + 2 > image.size()) return image;
  const bool plus = static_cast<unsigned char>(image[pe + 24]) == 0x0B &&
                    static_cast<unsigned char>(image[pe + 25]) == 0x02;
  // The directories start 112 bytes into a PE32+ optional header, 96 into a PE32 one, and the
  // certificate table is the fifth, at index 4. For MinimalPeImage this gives 0x40 + 24 + 112 + 32
  // = 0xE8.
  const size_t entry = pe + 24 + (plus ? 112 : 96) + 4 * 8;
  if (entry + 8 > image.size()) return image;
  const uint32_t offset = Get32(image, entry);
  const uint32_t size = Get32(image, entry + 4);
  // This directory holds a file offset, not a virtual address. The table must end exactly at the
  // end of the file, so that appended bytes continue it, and must have room for an entry's 8-byte
  // header.
  if (offset == 0 || uint64_t{offset} + size != image.size() || size < 8) return image;
  Put32(image, entry + 4, size + static_cast<uint32_t>(extra.size()));
  if (where == UnsignedTail::kInsideEntry) {
    // The entry then runs to the table's end, over any padding.
    Put32(image, offset, size + static_cast<uint32_t>(extra.size()));
  }
  image.append(extra);
  return image;
}

}  // namespace vantora::testing
