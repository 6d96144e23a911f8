/*
 * Builds the skill source settings in two layers: compile-time macros give the defaults, then each
 * environment variable that Get finds replaces its own field.
 */
#include "skills/install.h"

#include "base/env.h"

#ifndef KV_SKILL_HUB_URL
#define KV_SKILL_HUB_URL ""
#endif
#ifndef KV_CODE_HOST
#define KV_CODE_HOST ""
#endif

namespace kelvanto::skills {

SourceSettings SourceSettingsFromEnvironment() {
  SourceSettings s{KV_SKILL_HUB_URL, KV_CODE_HOST};
  const base::EnvPtr env = base::ProcessEnv();
  if (auto v = env->Get("KELVANTO_SKILL_HUB_URL")) s.hub_url = *v;
  if (auto v = env->Get("KELVANTO_CODE_HOST")) s.code_host = *v;
  return s;
}

}  // namespace kelvanto::skills
