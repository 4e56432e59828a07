#include "sober/launcher/sober_process.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::sober {
namespace {

// The app id of a sandboxed process, as its .flatpak-info says: the launcher
// finds Sober's instances by it, the telemetry tells Sober's MangoHud from
// another's by it.
TEST(FlatpakInfo, TheAppIsTheNameInTheApplicationSection) {
  const struct {
    const char* text;
    const char* app;
  } cases[] = {
      {"[Application]\nname=org.vinegarhq.Sober\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n",
       "org.vinegarhq.Sober"},
      {"[Instance]\ninstance-id=1\n\n[Application]\n  name = org.vinegarhq.Sober  \n", "org.vinegarhq.Sober"},
      // Only the [Application] section names the app.
      {"[Context]\nname=org.vinegarhq.Sober\n[Application]\nname=com.example.Other\n", "com.example.Other"},
      {"[Instance]\nname=x\n[Application]\n name = org.vinegarhq.Sober \n", "org.vinegarhq.Sober"},
      {"[Runtime]\nname=org.vinegarhq.Sober\n", ""},
      {"[Application]\nruntime=org.vinegarhq.Sober\n", ""},
      {"name=org.vinegarhq.Sober\n", ""},
      // The first name line counts, an empty one too.
      {"[Application]\nname=\nname=org.vinegarhq.Sober\n", ""},
      {"[Application]\nname=com.example.Other\nname=org.vinegarhq.Sober\n", "com.example.Other"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flatpak_info_app_name(c.text), c.app) << c.text;
}

}  // namespace
}  // namespace kv::sober
