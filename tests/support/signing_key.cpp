/*
 * Makes the key pair with two openssl commands joined by &&, so the public key is derived only
 * once the private key was written.
 */
#include "support/signing_key.h"

#include <stdexcept>

#include "support/command.h"

namespace pelko::test {

TestSigningKey::TestSigningKey() {
  auto run = RunCommand("openssl genrsa -traditional -out " + ShellQuote(Key()) + " 2048 && openssl rsa -in " +
                            ShellQuote(Key()) + " -pubout -out " + ShellQuote(PublicKey()),
                        true);
  if (run.exitCode != 0) throw std::runtime_error("openssl could not make a key pair: " + run.output);
}

}  // namespace pelko::test
