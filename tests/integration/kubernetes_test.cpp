// The Kubernetes manifests of packaging/kubernetes/, read as a reviewer
// would without a cluster (tests/kubernetes/check_manifests.py): names that
// refer to one another, replicas and --shard auto/N alike, probes on
// /healthz, and a pipeline file that the built program checks clean with the
// Secret's values.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace tovalo::testing {
namespace {

TEST(KubernetesTest, TheManifestsHoldTogether) {
  ProcessResult checked =
      RunProcess({"python3", SourceDir() + "/tests/kubernetes/check_manifests.py",
                  SourceDir() + "/packaging/kubernetes/tovalo.yaml",
                  SourceDir() + "/packaging/Dockerfile", TovaloExe()});
  if (checked.exitCode == 77) GTEST_SKIP() << "python3-yaml is not installed";
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace tovalo::testing
