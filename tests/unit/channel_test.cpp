// The unbounded channel between presence and the signaling client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "signaling/commands_events.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;

TEST(Channel, FirstInFirstOutThenEmpty) {
    auto [tx, rx] = make_channel<int>();
    // Before any send, the receiver reports Empty rather than Disconnected, because the sender is
    // still alive.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).has_value());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    // A channel that has been emptied keeps working for later sends.
    ASSERT_TRUE(tx.send(9).has_value());
    EXPECT_EQ(rx.try_recv().value(), 9);
}

TEST(Channel, DisconnectedOnlyOnceDrained) {
    auto [tx, rx] = make_channel<std::string>();
    ASSERT_TRUE(tx.send("a").has_value());
    ASSERT_TRUE(tx.send("b").has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    // Disconnected appears only after the queued "a" and "b" are drained, and it keeps being
    // reported on every later call.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheMessageBack) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    // A send to a dropped receiver returns an error that carries the moved-in value, so the
    // unique_ptr is handed back instead of being lost.
    auto result = tx.send(std::make_unique<int>(42));
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().value, nullptr);
    EXPECT_EQ(*result.error().value, 42);
}

TEST(Channel, DroppingTheReceiverDiscardsWhatIsQueued) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto tracked = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(tracked).has_value());
    // The count of two is the test's own pointer plus the copy waiting in the queue.
    EXPECT_EQ(tracked.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tracked.use_count(), 1);
}

TEST(Channel, MovedEndsKeepTheChannel) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> tx2 = std::move(tx);
    Receiver<int> rx2 = std::move(rx);
    ASSERT_TRUE(tx2.send(1).has_value());
    EXPECT_EQ(rx2.try_recv().value(), 1);
    // Assigning over a live end lets go of the channel it held.
    auto [tx3, rx3] = make_channel<int>();
    tx2 = std::move(tx3);
    // Reassigning tx2 released the only sender of the first channel, so rx2 now sees it as
    // disconnected.
    EXPECT_EQ(rx2.try_recv().error(), TryRecvError::Disconnected);
    ASSERT_TRUE(tx2.send(2).has_value());
    EXPECT_EQ(rx3.try_recv().value(), 2);
}

// Events sent by a thread that then ends all arrive, in order, before the channel reports
// itself disconnected.
TEST(Channel, EventsQueuedBeforeTheSenderEndsAreAllReceived) {
    using namespace orvik::signaling;
    auto [tx, rx] = make_channel<SignalingEvent>();
    constexpr int COUNT = 2000;
    // The sender is moved into the thread and destroyed when the thread ends, which is what lets
    // the receiver eventually report Disconnected.
    std::thread producer([tx = std::move(tx)]() mutable {
        tx.send({SignalingEvent::Connected{}});
        for (int i = 0; i < COUNT; ++i) tx.send({SignalingEvent::PeerDisconnected{std::to_string(i)}});
        tx.send({SignalingEvent::Disconnected{"Connection closed."}});
    });

    std::vector<SignalingEvent> received;
    bool disconnected = false;
    // Each poll drains everything available. An Empty result returns false, so the next poll comes
    // 1 ms later, within a 10 s limit. The condition holds only once the channel reports
    // Disconnected.
    const bool done = orvik::test::wait_until(
        [&] {
            for (;;) {
                auto event = rx.try_recv();
                if (event) {
                    received.push_back(std::move(*event));
                    continue;
                }
                disconnected = event.error() == TryRecvError::Disconnected;
                return disconnected;
            }
        },
        10s, 1ms);
    // The join comes before the ASSERTs, so an early return never leaves a joinable std::thread
    // whose destructor would terminate the program.
    producer.join();
    ASSERT_TRUE(done);
    // The expected count is Connected, then COUNT PeerDisconnected events, then Disconnected: 2002
    // in all.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(COUNT + 2));
    EXPECT_EQ(received.front(), SignalingEvent{SignalingEvent::Connected{}});
    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(received[i + 1], SignalingEvent{SignalingEvent::PeerDisconnected{std::to_string(i)}});
    EXPECT_EQ(received.back(), SignalingEvent{SignalingEvent::Disconnected{"Connection closed."}});
}

// A command sent after the signaling side has ended neither blocks nor shows a failure beyond
// the value handed back; with nobody reading, a send never waits for room either.
TEST(Channel, SendsNeverWait) {
    using namespace orvik::signaling;
    auto [tx, rx] = make_channel<SignalingCommand>();
    // The join guarantees that the receiver, moved into the thread, is destroyed before the send
    // below.
    std::thread ended([rx = std::move(rx)]() mutable { (void)rx.try_recv(); });
    ended.join();
    auto result = tx.send({SignalingCommand::Shutdown{}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value, SignalingCommand{SignalingCommand::Shutdown{}});

    auto [tx2, rx2] = make_channel<SignalingCommand>();
    // With nobody reading, all 100000 sends succeed at once, because the queue has no bound.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(tx2.send({SignalingCommand::Disconnect{"s"}}).has_value());
    int drained = 0;
    while (rx2.try_recv()) ++drained;
    EXPECT_EQ(drained, 100000);
}
