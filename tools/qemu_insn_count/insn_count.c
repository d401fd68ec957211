/* A qemu TCG plugin that counts the guest instructions a program executes.
 *
 * Every translated block gets a callback, run each time the block runs, that
 * adds the block's instruction count (handed to it as its userdata) to one
 * counter with an atomic addition. At exit the plugin prints the total through
 * qemu's log, which -d plugin enables:
 *
 *   qemu-arm -plugin ./libinsn_count.so -d plugin [-D LOGFILE] PROGRAM ...
 *   -> "qemu_insn_count: pid 1234: 5678901 guest instructions"
 *
 * qemu-user runs each guest thread on a host thread of its own, in parallel:
 * an inline addition by the generated code (a plain load, add and store) loses
 * the additions of threads that run the same moment, so threaded programs
 * would count short by a varying amount. The atomic addition makes the count
 * exact for any number of threads, at the price of a call per block.
 *
 * Counting per block counts a block whole even when it is left early (a
 * faulting load raising a signal); ordinary code, branches and system calls
 * end blocks, so the count is exact for them.
 *
 * qemu-user installs no qemu-plugin.h, so the few declarations of the C plugin
 * API (version 1, qemu 7.2) used here are written out below, with the values
 * qemu 7.2's header gives them. The functions are exported by the qemu binary
 * and resolved when qemu loads this library. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))
#define QEMU_PLUGIN_VERSION 1

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* only passed on, never read */
struct qemu_plugin_tb;

/* The callback reads no guest registers: qemu need not sync them for it. */
enum qemu_plugin_cb_flags {
    QEMU_PLUGIN_CB_NO_REGS,
    QEMU_PLUGIN_CB_R_REGS,
    QEMU_PLUGIN_CB_RW_REGS,
};

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_outs(const char *string);

/* qemu refuses a plugin that does not say which API version it was built for. */
QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t executed;

static void ran(unsigned int vcpu_index, void *instructions) {
    (void)vcpu_index;
    __atomic_fetch_add(&executed, (uint64_t)(uintptr_t)instructions, __ATOMIC_RELAXED);
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, ran, QEMU_PLUGIN_CB_NO_REGS,
                                         (void *)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void report(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    char line[96];
    /* qemu-user runs the guest in its own process: this is the guest's pid too,
     * which tells a forked child's report from its parent's. */
    snprintf(line, sizeof line, "qemu_insn_count: pid %ld: %llu guest instructions\n", (long)getpid(),
             (unsigned long long)__atomic_load_n(&executed, __ATOMIC_RELAXED));
    qemu_plugin_outs(line);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    (void)info;
    if (argc != 0) {
        fprintf(stderr, "qemu_insn_count: takes no arguments (got \"%s\")\n", argv[0]);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
