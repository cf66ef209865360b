// The derivations checked against an independent implementation: Python's
// hmac and hashlib with the cryptography package's HKDF and ChaCha20-Poly1305
// compute the same values from the same inputs in this test, both ways round
// for the envelope (we seal, it opens; it seals, we open).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/LowercaseHex.hpp"
#include "core/signaling/SignalingEnvelope.hpp"
#include "core/signaling/SignalingLabels.hpp"
#include "core/signaling/SignalingRoom.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/unit/core/signaling/SignalingTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

namespace {

// Reads the input file named first and writes its answers to the file named second. With the
// asserted label lengths the room message is 24 + 36 + 1 + 36 = 97 bytes: label, host UUID, slash,
// device UUID. The room's 64 hex characters then go into the proof text, the HKDF salt and the
// associated data. An envelope is a 12-byte nonce followed by ciphertext and tag. A failed assert
// or decryption raises before the output is opened, so the process exits non-zero.
constexpr const char* script = R"PY(
import hashlib, hmac, json, math, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

i = json.load(open(sys.argv[1]))
assert len(i["roomLabel"]) == 24 and i["roomLabel"].endswith("/")
assert len(i["authLabel"]) == 24 and i["authLabel"].endswith("/")
assert len(i["envelopeLabel"]) == 27 and i["aadLabel"] == i["envelopeLabel"] + "/"
secret = bytes.fromhex(i["secret"])
message = (i["roomLabel"] + i["hostID"].lower() + "/" + i["deviceID"].lower()).encode()
assert len(message) == 97
room = hmac.new(secret, message, hashlib.sha256).hexdigest()
proofs = {}
for now in i["times"]:
    bucket = math.floor(now) // 300
    for role in ("host", "client"):
        text = i["authLabel"] + room + "/" + role + "/" + str(bucket)
        proofs["%s/%r" % (role, now)] = [bucket, hmac.new(secret, text.encode(), hashlib.sha256).hexdigest()]
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=room.encode(), info=i["envelopeLabel"].encode()).derive(secret)
aad = (i["aadLabel"] + room).encode()
envelope = bytes.fromhex(i["envelope"])
opened = ChaCha20Poly1305(key).decrypt(envelope[:12], envelope[12:], aad)
nonce = bytes.fromhex(i["nonce"])
sealed = nonce + ChaCha20Poly1305(key).encrypt(nonce, i["plaintext"].encode(), aad)
json.dump({"room": room, "proofs": proofs, "key": key.hex(), "opened": opened.decode(), "sealed": sealed.hex()},
          open(sys.argv[2], "w"))
)PY";

// The system's interpreter, where the distribution's python3 packages are
// installed, rather than whichever python3 comes first on PATH.
std::string python() {
  // The import probe and the real run both ask here, so the probe speaks for the interpreter that
  // will run the script.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Reads two digits at a time, so "0aff" gives 0x0A, 0xFF. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

TEST(SignalingDerivationVectors, MatchAnIndependentImplementation) {
  // The shell's exit status is zero only when the import works. Without the package the test fails
  // under CI, where a skip could go unnoticed, and is skipped elsewhere.
  if (std::system(
          (python() + " -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1").c_str()) !=
      0) {
    if (underCI()) FAIL() << "python3-cryptography is missing";
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("signal-vectors-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const Bytes secret = sampleSecret(7);
  const std::string room = *SignalingRoom::roomID(secret, sampleHostID(), sampleDeviceID());
  const double now = 1'700'000'123.75;
  const auto payload = samplePayload(SignalingRole::client, now);
  const Bytes envelope = *SignalingEnvelope::seal(payload, secret, room);
  // Stamped three seconds after now, which is inside the 90-second window used when this payload
  // is opened below.
  const std::string answerJson = samplePayload(SignalingRole::host, now + 3).toJsonText();
  const Bytes nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0xBB};
  // Both sides of the first bucket edge and a present-day time: 0.0 and 299.9 fall in bucket 0,
  // 300.0 in bucket 1, and 1700000123.75 / 300 = 5666667.08 in bucket 5666667.
  const std::vector<double> times = {0.0, 299.9, 300.0, now};

  nlohmann::json input = {{"secret", hexString(secret)},
                          {"hostID", sampleHostID().uuidString()},
                          {"deviceID", sampleDeviceID().uuidString()},
                          {"roomLabel", std::string(signalRoomLabel)},
                          {"authLabel", std::string(signalAuthLabel)},
                          {"envelopeLabel", std::string(signalEnvelopeLabel)},
                          {"aadLabel", std::string(signalEnvelopeAADLabel)},
                          {"times", times},
                          {"envelope", hexString(envelope)},
                          {"nonce", hexString(nonce)},
                          {"plaintext", answerJson}};
  // The temporary streams are destroyed at the end of their statements, which flushes and closes
  // both files before the child process reads them.
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "in.json") << input.dump();
  const auto status = ChildProcess::run(
      {python(), (dir / "script.py").string(), (dir / "in.json").string(), (dir / "out.json").string()},
      std::chrono::seconds(20));
  // Must stop the test here: after a failed run there may be no output file to parse.
  ASSERT_EQ(status, 0);
  nlohmann::json output;
  std::ifstream(dir / "out.json") >> output;
  std::filesystem::remove_all(dir);

  EXPECT_EQ(output["room"], room);
  for (const double time : times) {
    for (const auto role : {SignalingRole::host, SignalingRole::client}) {
      const auto proof = *SignalingRoom::urlProof(secret, room, role, time);
      std::ostringstream key;
      // Builds the same key as the script's "%s/%r", for example "host/299.9", so the role's wire
      // name is checked along with the proof.
      key << wireName(role) << "/" << nlohmann::json(time).dump();
      SCOPED_TRACE(key.str());
      // Python's repr and nlohmann agree on these numbers' shortest form.
      ASSERT_TRUE(output["proofs"].contains(key.str()));
      EXPECT_EQ(output["proofs"][key.str()][0], proof.bucket);
      EXPECT_EQ(output["proofs"][key.str()][1], proof.proof);
    }
  }
  const auto derived = SignalingEnvelope::deriveKey(secret, room);
  EXPECT_EQ(output["key"], hexString(derived));
  // Compared as text, so what Python decrypted must match our JSON byte for byte.
  EXPECT_EQ(output["opened"], payload.toJsonText());

  const Bytes theirs = fromHex(output["sealed"]);
  // The other direction: an envelope sealed by Python under its own derived key has to pass our
  // authentication, age check and parser.
  const auto opened = SignalingEnvelope::open(theirs, secret, room, now, 90);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, samplePayload(SignalingRole::host, now + 3));
}
