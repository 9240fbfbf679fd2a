// The records through which the connection server's threads hand work to each
// other: accepted sockets from the accept threads to the event loop, inbox
// entries from the event loop to the message-answer workers, the workers'
// per-client turn-taking, and the heartbeat thread's argument. Records with a
// lock or an atomic are process-wide globals that live until exit.
#pragma once

#include <netinet/in.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CS_Group_Member;
namespace DavAde {
class Client;
}

constexpr std::size_t kMaxMessageAnswerWorkers = 8;

struct accepted_client_params {
  int fd = -1;  // accepted and already non-blocking
  sockaddr_in si{};
  int challenge = 0;  // the log-in challenge the accept thread sent (0: none)
  // Made by the accept thread along with the challenge, so that the event
  // loop does not pay for the memory of a storm of new connections.
  std::shared_ptr<DavAde::Client> client;
};

// One per listening socket. The start-up code initialises the semaphore
// before the accept thread starts.
struct accept_thread_args {
  int inbound_sock = 0;
  std::string sDescription;
  std::vector<accepted_client_params> vAcceptedClients;  // guarded by vAcceptedClientsLock
  sem_t vAcceptedClientsLock{};
  std::atomic<bool> requestClose{false};
  // Set by the main loop while it accepts plain connections: the accept
  // thread then sends each its challenge, which spares the main loop a
  // write (and the wake-up of the client) per connection.
  std::atomic<bool> bChallengeOnAccept{false};
};

enum castellan_worker_thread_op : uint32_t {
  MESSAGE_ANSWER = 0,
  SESSION_RELAY_ATTACH = 1,
  SESSION_RELAY_CLEANUP = 2,
};

struct castellan_worker_thread_type {
  std::string sMsgData;        // raw bytes of one wire message (MESSAGE_ANSWER)
  uint32_t relay_from = 0;     // the relay it came from, or the relay to attach to
  uint32_t client_target = 0;  // the client attached or cleaned up
};

// The poster sets every field it needs; the rest stay zero.
struct worker_thread_inbound_type {
  castellan_worker_thread_op op_type = MESSAGE_ANSWER;
  castellan_worker_thread_type op_data;
};

using worker_thread_inbound_queue = std::deque<worker_thread_inbound_type>;

struct message_answer_worker_thread_args {
  worker_thread_inbound_queue* inbox_ptr = nullptr;
  sem_t* inbox_lock_ptr = nullptr;         // guards the inbox
  sem_t* inbox_msg_waiting_ptr = nullptr;  // counts its entries
  std::atomic<bool> requestClose{false};
  uint32_t thread_num = 0;  // 0 to 7
};

// A worker waiting for its turn on a client. mw_wait_start and mw_ready are
// read and written under mw_mutex; the event loop releases a worker that has
// waited more than 20 s.
struct msg_deli_sync {
  std::mutex mw_mutex;
  std::condition_variable mw_condvar;
  time_t mw_wait_start = 0;  // 0 while not waiting
  bool mw_ready = false;
};

struct heartbeat_thread_args {
  CS_Group_Member* pGroup = nullptr;
  std::chrono::milliseconds period{200};
  std::atomic<bool> requestClose{false};
};

extern accept_thread_args plain_ata;
extern accept_thread_args ssl_ata;
extern message_answer_worker_thread_args msg_worker_args[kMaxMessageAnswerWorkers];
extern msg_deli_sync mw_deli[kMaxMessageAnswerWorkers];
extern heartbeat_thread_args hb_args;
