// The published speech library (from npm, when scripts/setup has put it in testbed/speech):
// the host loads it, reads its version and hands it our record; no package has a model, so
// the recogniser is refused. A second check has the library print the record it read, which
// shows our declaration of the record matches the library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kit/process.h"
#include "kit/testing/testing.h"
#include "voice/host_args.h"
#include "voice/speech_api.h"

namespace {

namespace fs = std::filesystem;
const fs::path kPackage = SPEECH_PACKAGE_DIR;

class RealSpeechLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPackage / voice::speech::kLibraryFile)) GTEST_SKIP() << "no speech package in " << kPackage;
    dir_ = tmp_.path() / "voice";
    fs::create_directories(dir_);
    for (const char* f : {voice::speech::kLibraryFile, "libonnxruntime.so"}) fs::copy_file(kPackage / f, dir_ / f);
    std::ofstream(dir_ / "tokens.txt") << "<blk> 0\n";
  }
  kit::testing::TempDir tmp_{"voice-real"};
  fs::path dir_;
};

TEST_F(RealSpeechLibrary, LoadsReadsItsVersionAndRefusesAModelThatIsNone) {
  for (const std::string& model : {std::string(), std::string("\x08\x01 not a model")}) {
    std::ofstream(dir_ / "model.int8.onnx", std::ios::binary) << model;
    kit::ProcessOptions o;
    o.program = VIRELO_DESKTOP_BIN;
    o.args = {"--voice-host", dir_.string()};
    auto r = kit::run_process(o, std::chrono::seconds(60), std::string());
    ASSERT_TRUE(r);
    // The library may end the process itself on a model it cannot read; otherwise it hands
    // back no recogniser and the host says so. The version check passed in both cases.
    EXPECT_EQ(r->out.find("语音组件版本是"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("\"ready\""), std::string::npos) << r->out;
    if (r->status.code == 3) {
      auto line = nlohmann::json::parse(r->out);
      EXPECT_EQ(line["error"], "语音识别器建不起来（模型文件可能坏了），重新下载一次组件");
      EXPECT_EQ(line["broken"], true);
    } else {
      EXPECT_TRUE(r->out.empty()) << r->out;
      EXPECT_NE(r->status.code, 0);
    }
  }
}

TEST_F(RealSpeechLibrary, ReadsTheRecordAsWeLayItOut) {
  void* lib = ::dlopen((dir_ / voice::speech::kLibraryFile).c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto version = reinterpret_cast<voice::speech::GetVersionStrFn>(::dlsym(lib, "SherpaOnnxGetVersionStr"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), voice::speech::kVersion);
  auto create = reinterpret_cast<voice::speech::CreateOfflineRecognizerFn>(::dlsym(lib, "SherpaOnnxCreateOfflineRecognizer"));
  ASSERT_NE(create, nullptr);

  std::ofstream(dir_ / "model.int8.onnx") << "not a model";
  voice::HostArgs args{dir_, 3, "yue"};
  const std::string tokens = (dir_ / "tokens.txt").string(), model = (dir_ / "model.int8.onnx").string();
  auto config = voice::recognizer_config(tokens, model, args);
  // With debug on the library prints the record it read; the members after the model slot
  // show that every member before them sits where the library expects it.
  config.model_config.debug = 1;
  config.max_active_paths = 7;
  config.blank_penalty = 0.5f;
  config.hr.rule_fsts = "hr-rules";

  const fs::path err_file = tmp_.path() / "stderr.txt";
  int saved = ::dup(2);
  int fd = ::open(err_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  auto recognizer = create(&config);
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(recognizer, nullptr);

  std::stringstream printed;
  printed << std::ifstream(err_file).rdbuf();
  const std::string text = printed.str();
  for (const std::string& want : std::vector<std::string>{"sampling_rate=16000", "feature_dim=80", "model=\"" + model + "\", language=\"yue\", use_itn=True",
        "tokens=\"" + tokens + "\"", "num_threads=3", "provider=\"cpu\"", "decoding_method=\"greedy_search\"",
        "max_active_paths=7", "blank_penalty=0.5", "rule_fsts=\"hr-rules\""})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace
