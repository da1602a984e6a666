#include "platform/sys/module.h"

#include "platform/sys/last_error.h"
#include "platform/sys/process.h"
#include "platform/sys/sync.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>
#include <filesystem>
#include <string>

namespace kelto::sys {

namespace {

namespace fs = std::filesystem;

using AddFn = int (*)(int, int);
using CountFn = int (*)();
using SetCounterFn = void (*)(int*);
using LoadFn = sys::ModuleHandle (*)(const char*);
using PathFn = const char* (*)();

std::string BinDir() {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  return fs::canonical(bin != nullptr ? bin : ".").string();
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("KELTO_REGISTRY_DIR", dir_); }

  // A copy of the plug-in under another path: a module of its own.
  std::string CopyPlug(const std::string& relative) {
    const fs::path target = fs::path(dir_) / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(BinDir() + "/TestPlug.so", target);
    return target.string();
  }

  testing::TempDir temp_{"sys_module"};
  std::string dir_ = fs::canonical(temp_.path()).string();
  testing::ScopedEnv env_;
};

TEST_F(ModuleTest, LoadsByTheNamesTheSystemWritesAsOneInstance) {
  const std::string names[] = {"TESTPLUG.DLL", "testplug.dll", "TestPlug", "TestPlug.so",
                               BinDir() + "/TESTPLUG.DLL", BinDir() + "\\testplug",
                               fs::relative(BinDir()).string() + "/TestPlug.Dll"};
  sys::ModuleHandle first = sys::LoadModule(names[0]);
  ASSERT_NE(first, nullptr) << sys::GetLastError();
  EXPECT_EQ(sys::ModuleFileName(first), BinDir() + "/TestPlug.so");
  for (const std::string& name : names) {
    sys::ModuleHandle module = sys::LoadModule(name);
    EXPECT_EQ(module, first) << name;
    sys::FreeModule(module);
  }
  auto add = sys::BindExport<AddFn>(first, "TestPlug_Add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(sys::BindExport<CountFn>(first, "TestPlug_ProcessAttaches")(), 1);
  EXPECT_TRUE(sys::FreeModule(first));
}

TEST_F(ModuleTest, FailuresSetModuleAndEntryPointNotFound) {
  for (const std::string& name :
       {std::string("NoSuchPlug.dll"), std::string("NOSUCHPLUG"), std::string(""),
        dir_ + "/TestPlug.dll", std::string("/nonexistent/folder/TestPlug")}) {
    sys::SetLastError(0);
    EXPECT_EQ(sys::LoadModule(name), nullptr) << name;
    EXPECT_EQ(sys::GetLastError(), sys::kErrorModNotFound) << name;
  }
  // A file that is not a shared object.
  const std::string text = dir_ + "/Broken.so";
  fs::copy_file(__FILE__, text);
  EXPECT_EQ(sys::LoadModule(dir_ + "/BROKEN.DLL"), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorModNotFound);

  sys::ModuleHandle module = sys::LoadModule("TestPlug");
  ASSERT_NE(module, nullptr);
  // "malloc" is found through the plug-in's dependencies, but is not its own.
  for (const char* name : {"TestPlug_Missing", "malloc", ""}) {
    sys::SetLastError(0);
    EXPECT_EQ(sys::FindExport(module, name), nullptr) << name;
    EXPECT_EQ(sys::GetLastError(), sys::kErrorProcNotFound) << name;
  }
  EXPECT_TRUE(sys::FreeModule(module));
  EXPECT_FALSE(sys::FreeModule(module));  // no load left
  EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidHandle);
}

TEST_F(ModuleTest, SearchesTheCallersFolderFirstThenTheProgramsThenTheLibraryPath) {
  const std::string copy = CopyPlug("a/TestPlug.so");
  sys::ModuleHandle local = sys::LoadModule(dir_ + "/a/TESTPLUG.DLL");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(sys::ModuleFileName(local), copy);
  EXPECT_EQ(std::string(sys::BindExport<PathFn>(local, "TestPlug_OwnPath")()), copy);

  // Asked by the copy, the name finds the copy; asked by this program, the
  // one in the program's folder.
  sys::ModuleHandle again = sys::BindExport<LoadFn>(local, "TestPlug_Load")("testplug.dll");
  EXPECT_EQ(again, local);
  sys::ModuleHandle mine = sys::LoadModule("testplug.dll");
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, local);
  EXPECT_EQ(sys::ModuleFileName(mine), BinDir() + "/TestPlug.so");
  auto add = sys::BindExport<AddFn>(local, "TestPlug_Add");
  EXPECT_EQ(sys::LoadModuleFor("TestPlug", reinterpret_cast<const void*>(add)), local);
  for (sys::ModuleHandle m : {again, mine, local, local}) EXPECT_TRUE(sys::FreeModule(m));

  // Not beside the caller or the program: LD_LIBRARY_PATH, folder by folder.
  const std::string companion = CopyPlug("lib/Companion.so");
  EXPECT_EQ(sys::LoadModule("COMPANION.DLL"), nullptr);
  setenv("LD_LIBRARY_PATH", (dir_ + "/missing::" + dir_ + "/lib").c_str(), 1);
  sys::ModuleHandle found = sys::LoadModule("COMPANION.DLL");
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(sys::ModuleFileName(found), companion);
  EXPECT_TRUE(sys::FreeModule(found));
}

TEST_F(ModuleTest, ProcessAndThreadHooksRunOncePerAttach) {
  CopyPlug("Hooks.so");
  const std::string name = dir_ + "/hooks.dll";
  sys::ModuleHandle module = sys::LoadModule(name);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(sys::LoadModule(name), module);
  auto process_attaches = sys::BindExport<CountFn>(module, "TestPlug_ProcessAttaches");
  auto thread_attaches = sys::BindExport<CountFn>(module, "TestPlug_ThreadAttaches");
  auto thread_detaches = sys::BindExport<CountFn>(module, "TestPlug_ThreadDetaches");
  EXPECT_EQ(process_attaches(), 1);
  EXPECT_EQ(thread_attaches(), 0);  // the loading thread came with the process attach

  auto worker = sys::Thread::Start([&] {
    EXPECT_EQ(thread_attaches(), 1);
    EXPECT_EQ(thread_attaches(), 1);  // attached once
    EXPECT_EQ(thread_detaches(), 0);
  });
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(worker->Wait(sys::kInfinite));
  EXPECT_EQ(thread_detaches(), 1);

  int detaches = 0;
  sys::BindExport<SetCounterFn>(module, "TestPlug_SetDetachCounter")(&detaches);
  EXPECT_TRUE(sys::FreeModule(module));
  EXPECT_EQ(detaches, 0);  // one load left
  EXPECT_TRUE(sys::FreeModule(module));
  EXPECT_EQ(detaches, 1);
  // Unloaded: the handle stays safe to ask.
  EXPECT_EQ(sys::FindExport(module, "TestPlug_Add"), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorProcNotFound);
}

TEST_F(ModuleTest, ARefusedProcessAttachFailsTheLoadAndUnloads) {
  CopyPlug("Refuse.so");
  setenv("TESTPLUG_REFUSE_ATTACH", "1", 1);
  sys::SetLastError(0);
  EXPECT_EQ(sys::LoadModule(dir_ + "/REFUSE.DLL"), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorDllInitFailed);
  unsetenv("TESTPLUG_REFUSE_ATTACH");
  sys::ModuleHandle module = sys::LoadModule(dir_ + "/REFUSE.DLL");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(sys::BindExport<CountFn>(module, "TestPlug_ProcessAttaches")(), 1);  // a fresh instance
  EXPECT_TRUE(sys::FreeModule(module));
}

// Loads that race for a refusing library all get its one instance: none of
// them may succeed, whichever gives it back first. A plain dlopen holds the
// instance here, as a racing load does between its dlopen and its check.
TEST_F(ModuleTest, EveryLoadOfARefusingInstanceFailsUntilItIsUnloaded) {
  const std::string path = CopyPlug("Refuse.so");
  setenv("TESTPLUG_REFUSE_ATTACH", "1", 1);
  void* held = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(held, nullptr);
  int detaches = 0;
  reinterpret_cast<SetCounterFn>(dlsym(held, "TestPlug_SetDetachCounter"))(&detaches);

  sys::Event go(sys::EventReset::kManual, false);
  std::atomic<int> loaded{0}, refused{0};
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int i = 0; i < 6; ++i)
    threads.push_back(sys::Thread::Start([&] {
      go.Wait(sys::kInfinite);
      sys::ModuleHandle module = sys::LoadModule(dir_ + "/REFUSE.DLL");
      if (module != nullptr) {
        ++loaded;
        sys::FreeModule(module);
      } else if (sys::GetLastError() == sys::kErrorDllInitFailed) {
        ++refused;
      }
    }));
  go.Set();
  for (auto& t : threads) ASSERT_TRUE(t->Wait(sys::kInfinite));
  EXPECT_EQ(loaded.load(), 0);
  EXPECT_EQ(refused.load(), 6);
  EXPECT_EQ(detaches, 0);  // still held
  dlclose(held);
  EXPECT_EQ(detaches, 1);

  // Gone: the refusal went with it.
  unsetenv("TESTPLUG_REFUSE_ATTACH");
  sys::ModuleHandle module = sys::LoadModule(dir_ + "/REFUSE.DLL");
  ASSERT_NE(module, nullptr) << sys::GetLastError();
  EXPECT_EQ(sys::BindExport<CountFn>(module, "TestPlug_ProcessAttaches")(), 1);
  EXPECT_TRUE(sys::FreeModule(module));
}

void ProgramFunction() {}

TEST_F(ModuleTest, ModuleOfAnAddressAndItsPath) {
  const std::string program = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(sys::ModuleFileName(nullptr), program);
  sys::ModuleHandle self = sys::ModuleOfAddress(reinterpret_cast<const void*>(&ProgramFunction));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(sys::ModuleFileName(self), program);
  EXPECT_EQ(sys::ModuleFileName(sys::ModuleOfAddress(sys::ThisModuleAddress())), program);
  EXPECT_EQ(sys::ModuleFileName(sys::ModuleOfAddress(reinterpret_cast<const void*>(&sys::LoadModuleFor))),
            BinDir() + "/libkelto_sys.so");
  EXPECT_FALSE(sys::FreeModule(self));  // not loaded through the loader

  sys::ModuleHandle plug = sys::LoadModule("TestPlug");
  ASSERT_NE(plug, nullptr);
  auto add = sys::BindExport<AddFn>(plug, "TestPlug_Add");
  EXPECT_EQ(sys::ModuleOfAddress(reinterpret_cast<const void*>(add)), plug);
  EXPECT_TRUE(sys::FreeModule(plug));

  int local = 0;
  EXPECT_EQ(sys::ModuleOfAddress(&local), nullptr);
  EXPECT_EQ(sys::ModuleOfAddress(nullptr), nullptr);
}

// A plug-in still loaded when its process ends frees the module it holds from
// its unload hook, which runs after the program's static objects have gone:
// the loader's records must still be there for it.
TEST_F(ModuleTest, APlugInFreesItsModulesAtProcessEnd) {
  auto helper = sys::Process::Start(
      std::vector<std::string>{BinDir() + "/sys_test_helper", "plug-holds", "TestPlug"});
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->Wait(20000), 0u);
  EXPECT_EQ(helper->exit_code(), 0);  // 1 from the sanitizer, 3 when the records were gone
}

}  // namespace

}  // namespace kelto::sys
