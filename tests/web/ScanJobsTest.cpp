// The job table with a scanner the test holds back and lets go.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "web/ScanJobs.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// A scanner that blocks until the test opens the gate; scans fail when asked to.
class GatedScanner {
 public:
  // Counts the start and wakes WaitStarted before blocking, so the test knows the job thread is
  // inside the scan while the gate still holds it; the wait releases the mutex until Open sets
  // open_. The document carries the requested dpi, so the test can see the request reached the
  // scanner.
  ScanOutcome Scan(const ScanRequest& request) {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    ScanOutcome outcome;
    if (fail_) {
      outcome.error = "camera unplugged";
    } else {
      outcome.document =
          std::make_shared<const std::string>("page at " + std::to_string(request.dpi));
      outcome.contentType = "image/jpeg";
    }
    return outcome;
  }
  // Sets fail_ together with open_ under the lock, so a scan woken by this call sees the chosen
  // outcome; opening before a job starts lets its scan run through without blocking.
  void Open(bool fail = false) {
    std::lock_guard lock(mutex_);
    open_ = true;
    fail_ = fail;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Returns false if fewer than count scans have started within 15 seconds, so a stuck job thread
  // fails the assertion instead of hanging the test.
  bool WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return started_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool fail_ = false;
  int started_ = 0;
};

class ScanJobsTest : public ::testing::Test {
 protected:
  GatedScanner scanner_;
  // scanner_ is declared before jobs_, so it is built first and destroyed after the job table that
  // calls it.
  ScanJobs jobs_{[this](const ScanRequest& r) { return scanner_.Scan(r); }};
};

TEST_F(ScanJobsTest, OneJobAtATimeItsDocumentOnceThenNoMore) {
  ScanRequest request;
  request.dpi = 200;
  const auto id = jobs_.Create(request);
  ASSERT_TRUE(id);
  ASSERT_TRUE(scanner_.WaitStarted(1));
  EXPECT_TRUE(jobs_.Busy());
  EXPECT_FALSE(jobs_.Create(request)) << "a second job while the first scans";
  ScanOutcome out;
  // While the gate holds the scan, a short wait for the document times out rather than failing.
  EXPECT_EQ(jobs_.WaitForDocument(*id, 50ms, out), ScanJobs::Fetch::kTimeout);

  scanner_.Open();
  ASSERT_EQ(jobs_.WaitForDocument(*id, 15s, out), ScanJobs::Fetch::kReady);
  EXPECT_EQ(*out.document, "page at 200");
  EXPECT_FALSE(jobs_.Busy());
  // A download that broke off is served again; a whole one is not.
  EXPECT_EQ(jobs_.WaitForDocument(*id, 0ms, out), ScanJobs::Fetch::kReady);
  // Once the download is marked whole, the next fetch gets kNoMore, though the job stays listed as
  // completed.
  jobs_.Transferred(*id);
  EXPECT_EQ(jobs_.WaitForDocument(*id, 0ms, out), ScanJobs::Fetch::kNoMore);
  ASSERT_EQ(jobs_.Infos().size(), 1u);
  EXPECT_EQ(jobs_.Infos()[0].state, JobState::kCompleted);

  EXPECT_TRUE(jobs_.Delete(*id));
  EXPECT_FALSE(jobs_.Delete(*id));
  // A deleted id and one never created both give kUnknown.
  EXPECT_EQ(jobs_.WaitForDocument(*id, 0ms, out), ScanJobs::Fetch::kUnknown);
  EXPECT_EQ(jobs_.WaitForDocument("no-such-job", 0ms, out), ScanJobs::Fetch::kUnknown);
  EXPECT_TRUE(jobs_.Create(request)) << "free again";
}

TEST_F(ScanJobsTest, AFailedScanIsReportedAndFreesTheScanner) {
  // Opened with failure before the job exists, so its scan returns the error at once.
  scanner_.Open(true);
  const auto id = jobs_.Create({});
  ASSERT_TRUE(id);
  ScanOutcome out;
  ASSERT_EQ(jobs_.WaitForDocument(*id, 15s, out), ScanJobs::Fetch::kFailed);
  EXPECT_EQ(out.error, "camera unplugged");
  EXPECT_FALSE(jobs_.Busy());
  EXPECT_EQ(jobs_.Infos().at(0).state, JobState::kAborted);
}

TEST_F(ScanJobsTest, DeletingAScanningJobDropsItsResultAndWakesItsWaiter) {
  const auto id = jobs_.Create({});
  ASSERT_TRUE(id);
  ASSERT_TRUE(scanner_.WaitStarted(1));
  // The job is deleted while its scan is still blocked; its waiter gets kUnknown, yet the table
  // stays busy until the scanner returns.
  EXPECT_TRUE(jobs_.Delete(*id));
  ScanOutcome out;
  EXPECT_EQ(jobs_.WaitForDocument(*id, 15s, out), ScanJobs::Fetch::kUnknown);
  EXPECT_TRUE(jobs_.Busy()) << "the camera is still taking the picture";
  scanner_.Open();
  // Polls up to 300 times 50 ms, 15 seconds in all, for the finished scan to free the table; the
  // deleted job's result is then not listed.
  for (int i = 0; i < 300 && jobs_.Busy(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(jobs_.Busy());
  EXPECT_TRUE(jobs_.Infos().empty());
}

TEST_F(ScanJobsTest, KeepsABoundedNumberOfFinishedJobsNewestFirst) {
  scanner_.Open();
  std::vector<std::string> ids;
  // Three more finished jobs than are kept; the next Create drops the oldest, so the first id is
  // unknown, the newest still ready, and at most kMaxKept + 1 stay listed.
  for (std::size_t i = 0; i < ScanJobs::kMaxKept + 3; ++i) {
    const auto id = jobs_.Create({});
    ASSERT_TRUE(id);
    ScanOutcome out;
    ASSERT_EQ(jobs_.WaitForDocument(*id, 15s, out), ScanJobs::Fetch::kReady);
    ids.push_back(*id);
  }
  ASSERT_TRUE(jobs_.Create({}));  // makes room as it goes
  ScanOutcome out;
  EXPECT_EQ(jobs_.WaitForDocument(ids.front(), 0ms, out), ScanJobs::Fetch::kUnknown);
  EXPECT_EQ(jobs_.WaitForDocument(ids.back(), 0ms, out), ScanJobs::Fetch::kReady);
  EXPECT_LE(jobs_.Infos().size(), ScanJobs::kMaxKept + 1);
}

}  // namespace
}  // namespace web
