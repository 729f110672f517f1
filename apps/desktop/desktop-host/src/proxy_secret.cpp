/*
 * Makes the session's random secret and stores it in a private file. The same text goes back to
 * the caller, so the server compares requests with exactly what the file holds.
 */
#include "tavrix/host/proxy_secret.hpp"

#include "tavrix/common/random.hpp"
#include "tavrix/host/proxy_platform.hpp"

namespace tavrix::host {

Result<std::string, std::error_code> make_session_secret() {
  auto secret = random::secure_hex(kSecretBytes);
  if (!secret) return err(std::make_error_code(std::errc::io_error));
  return std::move(*secret);
}

Result<std::string, std::error_code> write_secret_file(const std::filesystem::path& run_folder,
                                                       const std::filesystem::path& secret_file) {
  if (auto made = create_private_folder(run_folder); !made) return err(made.error());
  auto secret = make_session_secret();
  if (!secret) return err(secret.error());
  // This fails if the file already exists, so an earlier one must be removed first.
  if (auto written = write_private_file(secret_file, *secret); !written) return err(written.error());
  return std::move(*secret);
}

}  // namespace tavrix::host
