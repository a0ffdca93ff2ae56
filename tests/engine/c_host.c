/* A host written in C that knows only the plain C entry points: it loads
 * libBEKObj.so with dlopen, looks every function up by name and runs
 * requests against a back-end. Exit status 0 when every answer was right.
 *   bek_c_host <path to libBEKObj.so> <HOST:PORT of a bek-server>
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bekobj/bekobj.h"

#define E_FAIL_CODE ((int32_t)0x80004005u)

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

static void* library = NULL;

static void* Resolve(const char* name) {
  void* symbol = dlsym(library, name);
  Check(symbol != NULL, name);
  return symbol;
}

/* What one callback registration has seen, guarded by lock. */
struct Seen {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int calls;
  int32_t cmd, result, length;
  uint32_t cookie;
  char status[5];
  /* When set, the callback removes its own registration (this cookie). */
  uint32_t remove_self;
  int32_t remove_answer;
};

static int32_t (*remove_callback)(uint32_t);

static void OnResult(void* context, int32_t cmd, uint32_t cookie,
                     int32_t result, const unsigned char* data,
                     int32_t length) {
  struct Seen* seen = (struct Seen*)context;
  uint32_t remove_self = 0;
  pthread_mutex_lock(&seen->lock);
  ++seen->calls;
  seen->cmd = cmd;
  seen->cookie = cookie;
  seen->result = result;
  seen->length = length;
  memset(seen->status, 0, sizeof seen->status);
  if (data != NULL && length >= 8) memcpy(seen->status, data, 4);
  remove_self = seen->remove_self;
  seen->remove_self = 0;
  pthread_mutex_unlock(&seen->lock);
  if (remove_self != 0) {
    /* From inside its own delivery: answered at once, applied afterwards. */
    int32_t answer = remove_callback(remove_self);
    pthread_mutex_lock(&seen->lock);
    seen->remove_answer = answer;
    pthread_mutex_unlock(&seen->lock);
  }
  pthread_cond_broadcast(&seen->changed);
}

static void InitSeen(struct Seen* seen) {
  memset(seen, 0, sizeof *seen);
  pthread_mutex_init(&seen->lock, NULL);
  pthread_cond_init(&seen->changed, NULL);
  seen->remove_answer = -1;
}

/* True when `seen` has had at least `calls` calls within 30 s. */
static int WaitCalls(struct Seen* seen, int calls) {
  struct timespec deadline;
  int ok;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&seen->lock);
  while (seen->calls < calls) {
    if (pthread_cond_timedwait(&seen->changed, &seen->lock, &deadline) != 0) {
      break;
    }
  }
  ok = seen->calls >= calls;
  pthread_mutex_unlock(&seen->lock);
  return ok;
}

/* The answer of the callback's removal of itself, waited for up to 30 s;
 * -1 when it did not come. */
static int32_t WaitRemoveAnswer(struct Seen* seen) {
  struct timespec deadline;
  int32_t answer;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&seen->lock);
  while (seen->remove_answer == -1) {
    if (pthread_cond_timedwait(&seen->changed, &seen->lock, &deadline) != 0) {
      break;
    }
  }
  answer = seen->remove_answer;
  pthread_mutex_unlock(&seen->lock);
  return answer;
}

static int Calls(struct Seen* seen) {
  int calls;
  pthread_mutex_lock(&seen->lock);
  calls = seen->calls;
  pthread_mutex_unlock(&seen->lock);
  return calls;
}

static const char kCheckAccount[] =
    "<Request Cmd=\"1\"><Parameters Count=\"5\">"
    "<P0>S1</P0><P1>B1</P1><P2>A1</P2><P3>secret</P3><P4>K1</P4>"
    "</Parameters></Request>";

int main(int argc, char** argv) {
  int (*init_data)(void);
  int (*connect)(const char*, const char*);
  void (*fini_data)(void);
  void (*free_data)(unsigned char*);
  int32_t (*exec_req)(const char*, uint32_t);
  int32_t (*get_data)(const char*, int32_t*, unsigned char**, int32_t*);
  int32_t (*cancel)(uint32_t);
  int32_t (*release_req)(uint32_t);
  int32_t (*new_cookie)(uint32_t*);
  int32_t (*add_callback)(BEKNotifyCallback, void*, uint32_t*);
  struct Seen first, second, self_removing, fence;
  uint32_t first_cookie = 0, second_cookie = 0, self_cookie = 0;
  uint32_t fence_cookie = 0;
  uint32_t request = 0, untouched = 77;
  int32_t result = -1, length = -1;
  unsigned char* data = NULL;

  if (argc != 3) {
    fprintf(stderr, "usage: %s <libBEKObj.so> <HOST:PORT>\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* POSIX lets a function pointer be read through a void* like this. */
  *(void**)&init_data = Resolve("BEKInitData");
  *(void**)&connect = Resolve("BEKConnect");
  *(void**)&fini_data = Resolve("BEKFiniData");
  *(void**)&free_data = Resolve("BEKFreeData");
  *(void**)&exec_req = Resolve("BEKExecReq");
  *(void**)&get_data = Resolve("BEKGetData");
  *(void**)&cancel = Resolve("BEKCancel");
  *(void**)&release_req = Resolve("BEKReleaseReq");
  *(void**)&new_cookie = Resolve("BEKNewCookie");
  *(void**)&add_callback = Resolve("BEKAddNotifyCallback");
  *(void**)&remove_callback = Resolve("BEKRemoveNotifyCallback");
  if (failures != 0) return 1;
  InitSeen(&first);
  InitSeen(&second);
  InitSeen(&self_removing);
  InitSeen(&fence);

  /* A stopped engine answers as the facade does, out values untouched. */
  Check(exec_req(kCheckAccount, 1) == 1, "BEKExecReq before start");
  Check(get_data(kCheckAccount, &result, &data, &length) == 1 &&
            result == -1 && data == NULL && length == -1,
        "BEKGetData before start");
  Check(cancel(1) == E_FAIL_CODE, "BEKCancel before start");
  Check(release_req(1) == E_FAIL_CODE, "BEKReleaseReq before start");
  Check(new_cookie(&untouched) == E_FAIL_CODE && untouched == 77,
        "BEKNewCookie before start");
  Check(add_callback(OnResult, &first, &untouched) == 1 && untouched == 77,
        "BEKAddNotifyCallback before start");
  Check(remove_callback(1) == 1, "BEKRemoveNotifyCallback before start");

  Check(init_data() == 1, "BEKInitData");
  Check(connect(argv[2], "bek") == 1, "BEKConnect");
  Check(add_callback(NULL, &first, &first_cookie) == 1,
        "BEKAddNotifyCallback without a function");
  Check(add_callback(OnResult, &first, NULL) == 1,
        "BEKAddNotifyCallback without a cookie pointer");
  Check(add_callback(OnResult, &first, &first_cookie) == 0 &&
            first_cookie != 0,
        "BEKAddNotifyCallback");
  Check(add_callback(OnResult, &second, &second_cookie) == 0 &&
            second_cookie != 0 && second_cookie != first_cookie,
        "BEKAddNotifyCallback, a second registration");

  /* Queued: both callbacks get the result, each with its own context. */
  Check(new_cookie(&request) == 0 && request == 1, "BEKNewCookie");
  Check(exec_req(kCheckAccount, request) == 0, "BEKExecReq");
  Check(WaitCalls(&first, 1) && WaitCalls(&second, 1),
        "both callbacks called");
  Check(first.cmd == 1 && first.cookie == request && first.result == 0 &&
            first.length == 18 && strcmp(first.status, "0000") == 0,
        "the queued result");
  Check(second.cookie == request && second.length == 18,
        "the second callback's result");
  Check(cancel(request) == 0, "BEKCancel of a listed request");
  Check(cancel(9999) == E_FAIL_CODE, "BEKCancel of an unknown cookie");
  Check(release_req(9999) == E_FAIL_CODE, "BEKReleaseReq of an unknown cookie");
  Check(exec_req("<not a request", 5) == 1, "BEKExecReq of a bad document");
  Check(exec_req(NULL, 5) == 1, "BEKExecReq without a document");

  /* A removed callback is not called again; the other one still is. */
  Check(remove_callback(first_cookie) == 0, "BEKRemoveNotifyCallback");
  Check(remove_callback(first_cookie) == 1,
        "BEKRemoveNotifyCallback a second time");
  new_cookie(&request);
  Check(exec_req(kCheckAccount, request) == 0, "BEKExecReq again");
  Check(WaitCalls(&second, 2), "the remaining callback called");
  Check(Calls(&first) == 1, "the removed callback not called");
  Check(release_req(request) == 0, "BEKReleaseReq of a listed request");

  /* A callback may remove itself from inside its delivery. */
  Check(add_callback(OnResult, &self_removing, &self_cookie) == 0,
        "BEKAddNotifyCallback for a self-removing callback");
  pthread_mutex_lock(&self_removing.lock);
  self_removing.remove_self = self_cookie;
  pthread_mutex_unlock(&self_removing.lock);
  new_cookie(&request);
  Check(exec_req(kCheckAccount, request) == 0, "BEKExecReq, third");
  Check(WaitCalls(&self_removing, 1) && WaitCalls(&second, 3),
        "the self-removing callback called");
  Check(WaitRemoveAnswer(&self_removing) == 0,
        "removal from inside a callback");
  /* The removal takes effect when that delivery ends, which may be after
   * the answer above. A registration made from here waits for every
   * delivery under way, so once it returns the removal is in effect. */
  Check(add_callback(OnResult, &fence, &fence_cookie) == 0 &&
            remove_callback(fence_cookie) == 0,
        "a registration after the delivery");
  release_req(request);
  new_cookie(&request);
  Check(exec_req(kCheckAccount, request) == 0, "BEKExecReq, fourth");
  Check(WaitCalls(&second, 4), "the remaining callback called again");
  Check(Calls(&self_removing) == 1, "the self-removed callback not called");
  release_req(request);

  /* Synchronous: the block is the caller's. */
  Check(get_data(kCheckAccount, &result, &data, &length) == 0 &&
            result == 0 && length == 18 && data != NULL &&
            memcmp(data, "0000", 4) == 0,
        "BEKGetData");
  free_data(data);
  result = -1;
  data = NULL;
  length = -1;
  Check(get_data("<not a request", &result, &data, &length) == 1 &&
            result == -1 && data == NULL && length == -1,
        "BEKGetData of a bad document");
  Check(get_data(kCheckAccount, NULL, &data, &length) == 1,
        "BEKGetData without a result pointer");

  /* Registrations end with the engine. */
  fini_data();
  Check(remove_callback(second_cookie) == 1,
        "BEKRemoveNotifyCallback after BEKFiniData");
  Check(init_data() == 1, "BEKInitData again");
  Check(remove_callback(second_cookie) == 1,
        "a cookie of the last run in the next one");
  fini_data();

  if (failures == 0) printf("C host: all answers right\n");
  return failures == 0 ? 0 : 1;
}
