/*
 * Connects signals to member functions and keeps both ends informed of each other. A signal owns a
 * list of connections, each holding a target and a member function, while has_slots keeps the set
 * of signals that point at it. Whichever side is destroyed first uses its own record to make the
 * other forget it. Emission walks the list by index, so removal during an emission only nulls
 * entries, and compact() drops them once the outermost emission ends.
 */
#ifndef WEBRTC_BASE_SIGSLOT_H_
#define WEBRTC_BASE_SIGSLOT_H_

// Signals and slots: an object deriving from sigslot::has_slots<> connects its
// member functions to signals; either side may be destroyed first, the
// connection goes away with it. Signals are raised with emit() or operator().
//
// Slots may connect and disconnect (themselves or others) while a signal is
// being raised: a slot disconnected during an emission is not called
// afterwards, a slot connected during an emission is first called by the next
// one.
//
// Thread policy: single_threaded (the default) has no lock; connect, raise and
// destroy on one thread. multi_threaded_local guards each object with its own
// recursive lock.

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace sigslot {

class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  // A mutex can't be copied, so each copy starts with its own unlocked one, and assignment leaves
  // both mutexes as they are.
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

typedef multi_threaded_local multi_threaded_global;

#ifndef SIGSLOT_DEFAULT_MT_POLICY
#define SIGSLOT_DEFAULT_MT_POLICY single_threaded
#endif

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : m_mutex(mtx) { m_mutex->lock(); }
  ~lock_block() { m_mutex->unlock(); }

 private:
  mt_policy* m_mutex;
};

class has_slots_interface;

// Lets has_slots reach its signals without knowing their argument types.
class _signal_base_interface {
 public:
  virtual void slot_disconnect(has_slots_interface* pslot) = 0;
  virtual void slot_duplicate(const has_slots_interface* poldslot, has_slots_interface* pnewslot) = 0;

 protected:
  virtual ~_signal_base_interface() {}
};

class has_slots_interface {
 public:
  virtual void signal_connect(_signal_base_interface* sender) = 0;
  virtual void signal_disconnect(_signal_base_interface* sender) = 0;
  virtual void disconnect_all() = 0;

 protected:
  virtual ~has_slots_interface() {}
};

template <class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class has_slots : public has_slots_interface, public mt_policy {
 public:
  has_slots() {}

  // A copy is connected to the same signals, with the same member functions.
  has_slots(const has_slots& hs) : has_slots_interface(), mt_policy() {
    // The set is copied under hs's lock and used after that lock is released. connect() locks the
    // signal first and the slot object second, so calling a signal with the slot object locked
    // would reverse that order and could deadlock.
    std::set<_signal_base_interface*> senders;
    {
      lock_block<mt_policy> lock(const_cast<has_slots*>(&hs));
      senders = hs.m_senders;
    }
    for (_signal_base_interface* sender : senders) {
      sender->slot_duplicate(&hs, this);
    }
  }

  // Assignment copies no connections: the target keeps the ones it already had.
  has_slots& operator=(const has_slots&) { return *this; }

  ~has_slots() override { disconnect_all(); }

  void signal_connect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    m_senders.insert(sender);
  }

  void signal_disconnect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    m_senders.erase(sender);
  }

  void disconnect_all() override {
    std::set<_signal_base_interface*> senders;
    {
      lock_block<mt_policy> lock(this);
      // Swapping empties the set before any signal is called, and the calls then run without this
      // object's lock. slot_disconnect doesn't call back into signal_disconnect, so the set has to
      // be emptied here.
      senders.swap(m_senders);
    }
    for (_signal_base_interface* sender : senders) {
      sender->slot_disconnect(this);
    }
  }

 private:
  std::set<_signal_base_interface*> m_senders;
};

namespace internal {

// Hides the target's class, so that one signal can hold connections to objects of unrelated types.
template <class... Args>
class connection_base {
 public:
  virtual ~connection_base() {}
  virtual has_slots_interface* getdest() const = 0;
  virtual void emit(Args... args) = 0;
  virtual connection_base* duplicate(has_slots_interface* pnewdest) = 0;
};

template <class dest_type, class... Args>
class connection : public connection_base<Args...> {
 public:
  connection(dest_type* pobject, void (dest_type::*pmemfun)(Args...)) : m_pdest(pobject), m_pmemfun(pmemfun) {}

  has_slots_interface* getdest() const override { return m_pdest; }

  // The cast to dest_type happens when the slot is called: a copy made in a
  // has_slots copy constructor is not a dest_type yet when it is connected.
  void emit(Args... args) override { (static_cast<dest_type*>(m_pdest)->*m_pmemfun)(args...); }

  connection_base<Args...>* duplicate(has_slots_interface* pnewdest) override {
    return new connection(pnewdest, m_pmemfun);
  }

 private:
  // Takes the target as a plain has_slots_interface, which lets duplicate() run while the new
  // object is still under construction.
  connection(has_slots_interface* pdest, void (dest_type::*pmemfun)(Args...)) : m_pdest(pdest), m_pmemfun(pmemfun) {}

  has_slots_interface* m_pdest;
  void (dest_type::*m_pmemfun)(Args...);
};

}  // namespace internal

template <class mt_policy, class... Args>
class signal_with_thread_policy : public _signal_base_interface, public mt_policy {
 public:
  typedef internal::connection_base<Args...> connection_base_type;

  signal_with_thread_policy() {}

  signal_with_thread_policy(const signal_with_thread_policy& s) : _signal_base_interface(), mt_policy() {
    lock_block<mt_policy> lock(const_cast<signal_with_thread_policy*>(&s));
    for (const auto& conn : s.m_connected_slots) {
      if (!conn) continue;
      has_slots_interface* dest = conn->getdest();
      // Several connections may share a target; the repeated call is harmless because m_senders is
      // a set.
      dest->signal_connect(this);
      m_connected_slots.emplace_back(conn->duplicate(dest));
    }
  }

  signal_with_thread_policy& operator=(const signal_with_thread_policy&) = delete;

  ~signal_with_thread_policy() override { disconnect_all(); }

  template <class desttype>
  void connect(desttype* pclass, void (desttype::*pmemfun)(Args...)) {
    lock_block<mt_policy> lock(this);
    // Connecting the same method twice adds two entries, and an emission then calls it twice. The
    // target still records this signal just once.
    m_connected_slots.emplace_back(new internal::connection<desttype, Args...>(pclass, pmemfun));
    pclass->signal_connect(static_cast<_signal_base_interface*>(this));
  }

  // Removes every connection of that object.
  void disconnect(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    bool found = remove_dest(pclass);
    if (found) pclass->signal_disconnect(static_cast<_signal_base_interface*>(this));
  }

  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    // A set, so that a target with several connections is told just once.
    std::set<has_slots_interface*> dests;
    for (auto& conn : m_connected_slots) {
      if (conn) dests.insert(conn->getdest());
      conn.reset();
    }
    // During an emission the vector must keep its size, because emit() still indexes up to the
    // count it took at the start. The nulled entries are then left for compact().
    if (m_emitting == 0) m_connected_slots.clear();
    for (has_slots_interface* dest : dests) {
      dest->signal_disconnect(static_cast<_signal_base_interface*>(this));
    }
  }

  bool is_empty() {
    lock_block<mt_policy> lock(this);
    for (const auto& conn : m_connected_slots) {
      if (conn) return false;
    }
    return true;
  }

  bool connected(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    for (const auto& conn : m_connected_slots) {
      if (conn && conn->getdest() == pclass) return true;
    }
    return false;
  }

  void emit(Args... args) {
    // Held for the whole emission. With multi_threaded_local the lock is recursive, so a slot may
    // connect or disconnect on the same thread, while other threads wait until the emission is
    // over.
    lock_block<mt_policy> lock(this);
    ++m_emitting;
    // Fixes the end of the walk: with three entries, a slot connected by the first one lands at
    // index 3 and isn't reached. Indexing also stays valid if that insertion reallocates the
    // vector.
    const size_t count = m_connected_slots.size();
    for (size_t i = 0; i < count; ++i) {
      // The copy keeps the connection alive if the slot disconnects itself.
      std::shared_ptr<connection_base_type> conn = m_connected_slots[i];
      if (conn) conn->emit(args...);
    }
    // A slot may raise the same signal again, so only the outermost call, which brings the depth
    // back to 0, may compact.
    if (--m_emitting == 0) compact();
  }

  void operator()(Args... args) { emit(args...); }

  void slot_disconnect(has_slots_interface* pslot) override {
    lock_block<mt_policy> lock(this);
    // The target isn't notified in return, since has_slots has already removed this signal from
    // its own set.
    remove_dest(pslot);
  }

  void slot_duplicate(const has_slots_interface* oldtarget, has_slots_interface* newtarget) override {
    lock_block<mt_policy> lock(this);
    // Duplicates are appended to the vector being walked; the fixed count keeps the loop from
    // visiting them.
    const size_t count = m_connected_slots.size();
    for (size_t i = 0; i < count; ++i) {
      // Holding a shared_ptr copy keeps the connection valid when emplace_back moves the vector's
      // storage.
      std::shared_ptr<connection_base_type> conn = m_connected_slots[i];
      if (conn && conn->getdest() == oldtarget) m_connected_slots.emplace_back(conn->duplicate(newtarget));
    }
    newtarget->signal_connect(static_cast<_signal_base_interface*>(this));
  }

 private:
  // Expects the caller to hold the lock. It nulls the entries for pclass and reports whether there
  // were any, which disconnect() uses to decide whether to notify the object.
  bool remove_dest(has_slots_interface* pclass) {
    bool found = false;
    for (auto& conn : m_connected_slots) {
      if (conn && conn->getdest() == pclass) {
        conn.reset();
        found = true;
      }
    }
    if (m_emitting == 0) compact();
    return found;
  }

  // Keeps the remaining connections in their order, so slots go on being called in the order they
  // were connected. Call it only while m_emitting is 0.
  void compact() {
    std::vector<std::shared_ptr<connection_base_type>> kept;
    kept.reserve(m_connected_slots.size());
    for (auto& conn : m_connected_slots) {
      if (conn) kept.push_back(std::move(conn));
    }
    m_connected_slots.swap(kept);
  }

  std::vector<std::shared_ptr<connection_base_type>> m_connected_slots;
  // Depth of nested emit() calls. While it is above 0 the vector may grow, but entries must not be
  // removed or shifted.
  int m_emitting = 0;
};

template <class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class signal0 : public signal_with_thread_policy<mt_policy> {};

// The policy comes last here so that it can have a default; the base takes it first because its
// argument pack must come at the end.
template <class A1, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class signal1 : public signal_with_thread_policy<mt_policy, A1> {};

template <class A1, class A2, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class signal2 : public signal_with_thread_policy<mt_policy, A1, A2> {};

template <class A1, class A2, class A3, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class signal3 : public signal_with_thread_policy<mt_policy, A1, A2, A3> {};

template <class A1, class A2, class A3, class A4, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class signal4 : public signal_with_thread_policy<mt_policy, A1, A2, A3, A4> {};

template <class A1, class A2, class A3, class A4, class A5, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class signal5 : public signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5> {};

}  // namespace sigslot

#endif  // WEBRTC_BASE_SIGSLOT_H_
