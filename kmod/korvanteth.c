// SPDX-License-Identifier: GPL-2.0
/*
 * korvanteth: timed key presses driven by hrtimers.
 *
 * The module watches the physical keyboards and mice through an input
 * handler that only observes (it never grabs, so every event still reaches
 * its usual readers) and, while a configured trigger is held or toggled on,
 * presses and releases one or two keys on its own virtual keyboard and mouse
 * at the configured cadence. The program configures it through /dev/korvanteth
 * with fixed-size records. The virtual devices are made at load and kept
 * until unload, so opening the node never adds or removes input devices.
 *
 * Ownership: the first arming record claims the engine for the file that
 * sent it; records from any other file get -EBUSY until the owner disarms,
 * pauses (then another file's arming record takes the engine over) or
 * closes. Counters are cumulative; each open file reads its own deltas, so
 * a second reader never takes counts away from the owner. The parameters go
 * back to their defaults when the last file closes.
 *
 * Locking: all engine state sits under one spinlock_t, taken with interrupts
 * off, shared by the input handler (called under the physical device's event
 * lock), the hrtimer callbacks and the ioctls (process context). The timers
 * are plain (not _HARD) hrtimers: hard IRQ on a standard kernel, the timer
 * softirq thread on PREEMPT_RT, where spinlock_t and the input core's own
 * event lock sleep. Under the lock the engine emits with input_event(),
 * starts timers and cancels them with hrtimer_try_to_cancel(). A timer
 * callback that finds its timer queued again under the lock leaves it alone,
 * so a restart from another context always wins. hrtimer_cancel and device
 * registration happen at load and unload only.
 *
 * The input handler emits on our devices while the physical device's event
 * lock is held (the emergency stop must release keys at once), so our
 * devices' event locks get a lock class of their own, and the handler never
 * connects to them (checked by pointer).
 */

#include <linux/build_bug.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/input.h>
#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include "korvanteth_ioctl.h"

#define KV_NAME "korvanteth"
#define KV_VERSION 3

/*
 * The requests' numbers, which carry the records' sizes, as the program
 * sends them.
 */
static_assert(KV_IOC_SET == 0x400C6B01);
static_assert(KV_IOC_STATS == 0x80106B02);
static_assert(KV_IOC_SET_V2 == 0x40386B03);
static_assert(KV_IOC_INFO == 0x80586B04);

enum kv_profile {
	KV_CLASSIC = 0,
	KV_CLASH = 1,
	KV_FRAME_SYNC = 2,
	KV_RAMP = 3,
	KV_RAW = 4,
	KV_AUTO_SYNC = 5,
	KV_PING_WAVE = 6,
};

/* The shortest period: KV_MAX_RATE presses a second. */
#define KV_MIN_PERIOD_NS 100000ULL
#define KV_PULL_IN_NS 20000ULL
/* 2^32 / golden ratio: the sweep phase advances by this each plan. */
#define KV_GOLDEN_STEP 0x9E3779B9U

/*
 * Output codes the virtual devices carry: the keys the program can bind
 * (Esc to Right Shift, Left Alt to F10, F11, F12, the right Ctrl and Alt, the
 * navigation block, Pause) and the mouse's eight buttons. Nothing like
 * KEY_POWER, KEY_SLEEP or KEY_SYSRQ.
 */
static const struct {
	u16 first, last;
} kv_kbd_ranges[] = {
	{ KEY_ESC, KEY_RIGHTSHIFT },
	{ KEY_LEFTALT, KEY_F10 },
	{ KEY_F11, KEY_F12 },
	{ KEY_RIGHTCTRL, KEY_RIGHTCTRL },
	{ KEY_RIGHTALT, KEY_RIGHTALT },
	{ KEY_HOME, KEY_DELETE },
	{ KEY_PAUSE, KEY_PAUSE },
};
#define KV_MOUSE_FIRST BTN_LEFT
#define KV_MOUSE_LAST BTN_TASK

struct kv_chan {
	struct hrtimer timer;
	bool on;		/* part of the current run */
	bool down;
	u16 code;		/* code held down, valid while down */
	u64 sched_ns;		/* when the pending press is due */
	u64 press_at_ns;	/* grid point of the next press */
};

/* What the engine has counted since load. */
struct kv_counts {
	u64 presses[2];
	u64 jitter_sum_ns;
	u64 jitter_samples;
	u64 missed;
};

/* One open file of the node. */
struct kv_client {
	struct kv_counts seen;	/* the counts at this file's previous read */
	struct kv_params last;	/* this file's last accepted record */
	bool has_last;
};

struct kv_engine {
	spinlock_t lock;
	struct kv_params p;
	bool armed;
	bool halted;		/* after the emergency stop, until a start */
	bool paused;		/* armed, pressing nothing (KV_FLAG_PAUSED) */
	struct file *owner;	/* the file that armed the engine */
	unsigned int files;	/* open files of the node */
	struct input_dev *kbd;
	struct input_dev *mouse;

	/* trigger */
	bool held;
	bool toggled;
	bool active;
	bool arm_pending;
	bool boost;
	struct input_dev *trig_dev;	/* the device that pressed the trigger */
	struct input_dev *toggle_dev;	/* the device that toggled the run on */
	u64 press_ns;
	struct hrtimer arm_timer;

	/* firing run */
	u64 run_start_ns;
	u64 trigger_ns;
	bool t2f_pending;
	u32 phase;
	u32 burst[2];
	struct kv_chan ch[2];

	/* the tap pulse */
	struct hrtimer tap_timer;
	bool tap_down;
	u16 tap_code;

	struct kv_counts counts;
	/* since the last engine start */
	u64 max_jitter_ns;
	u64 t2f_ns;
	u64 t2f_min_ns;
};

static struct kv_engine kv;

/* Our connection to one physical device, listed under kv.lock. */
struct kv_handle {
	struct input_handle handle;
	struct list_head node;
};
static LIST_HEAD(kv_handles);
/* Our devices' event locks: taken inside a physical device's event lock. */
static struct lock_class_key kv_event_lock_key;

/* ---- planner ---------------------------------------------------------- */

struct kv_plan {
	u64 interval_ns;
	u64 hold_ns;
};

static u64 kv_period_ns(u64 rate_milli)
{
	u64 w;

	rate_milli = clamp_t(u64, rate_milli, 1000, (u64)KV_MAX_RATE * 1000);
	/* Never shorter than KV_MIN_PERIOD_NS, which the rate limit already keeps. */
	w = div64_u64(1000000000000ULL + rate_milli / 2, rate_milli);
	return max_t(u64, w, KV_MIN_PERIOD_NS);
}

/*
 * A fixed hold when it fits in the period, else half the period; automatic
 * holds release min_gap before the next press and stay within 2..16 ms,
 * falling back to half the period when that cannot fit.
 */
static u64 kv_hold_ns(u64 w, u32 hold_us, u32 min_gap_us)
{
	u64 gap = (u64)max_t(u32, 20, min_gap_us) * 1000;
	u64 spare, e;

	/* A fixed hold is at least KV_MIN_HOLD_US (checked with the record),
	 * and half of the shortest period is too.
	 */
	if (hold_us) {
		if ((u64)hold_us * 1000 < w)
			return (u64)hold_us * 1000;
		return w / 2;
	}
	spare = w > gap ? w - gap : 0;
	e = clamp_t(u64, spare, 2000000, 16000000);
	return w < gap + e ? w / 2 : e;
}

/*
 * x scaled by 1 + (phase - 1/2) * span/1000, the phase being a fraction of
 * 2^32: a sweep of +-span/2 per mille around x.
 */
static u64 kv_sweep(u64 x, u32 phase, u32 span_permille)
{
	s64 delta = div_s64(((s64)phase - 0x80000000LL) * span_permille, 1000);

	return (u64)((s64)x + (((s64)x * delta) >> 32));
}

/*
 * Plans one press of a channel, as the program's own planner does, in
 * milli-presses per second: the interval until the channel's next press and
 * how long this press stays down. The frame rate arrives already resolved
 * (live or target) from the program; jitter is a user-space option only.
 */
static struct kv_plan kv_next_slot(struct kv_engine *e, u64 elapsed_ns,
				   bool boost, unsigned int chan, bool commit)
{
	const struct kv_params *p = &e->p;
	u64 g = (u64)max_t(u32, p->rate, 10) * 1000;
	u64 base = (u64)p->rate * 1000;
	u64 m = base, pause = 0, w;
	u32 hold_us = p->hold_us;
	/* Only a plan that is used moves the sweep on. */
	u32 phase = e->phase + KV_GOLDEN_STEP;
	struct kv_plan plan;

	if (commit && (p->profile == KV_AUTO_SYNC || p->profile == KV_FRAME_SYNC))
		e->phase = phase;

	switch (p->profile) {
	case KV_AUTO_SYNC: {
		u64 fps = p->fps;
		u64 v = (u64)p->edges_per_frame * fps * 1000;
		u64 n, b;

		n = max_t(u64, div64_u64(v + g - 1, g), 1);
		b = max_t(u64, 10000, kv_sweep(div64_u64(v, n), phase, 12));
		m = min(g, b);
		if (!hold_us) {
			u64 a = div64_u64(450000000ULL, m);
			u64 frame = max_t(u64, div64_u64(1150000 + fps / 2, fps), 3500);

			hold_us = (u32)clamp_t(u64, min(a, frame), 500, 14000);
		}
		break;
	}
	case KV_FRAME_SYNC: {
		u64 u = (u64)p->edges_per_frame * p->fps * 1000;

		m = min(kv_sweep(u, phase, 23), g);
		break;
	}
	case KV_PING_WAVE: {
		u32 r = clamp_t(u32, p->wave_burst_count, 1, 12);
		u32 t = e->burst[chan];

		if (commit)
			e->burst[chan] = (t + 1) % r;
		if (t + 1 >= r)
			pause = (u64)p->wave_flush_100us * 100000;
		break;
	}
	case KV_RAMP: {
		u64 span = (u64)max_t(u32, 20, p->ramp_ms) * 1000000;

		if (elapsed_ns < span) {
			u64 start = min(base, (u64)max_t(u32, 1, p->ramp_start_rate) * 1000);
			/* x^1.5 in 16-bit fixed point */
			u64 x = div64_u64(elapsed_ns << 16, span);
			u64 x15 = (x * int_sqrt64(x << 16)) >> 16;

			m = start + (((base - start) * x15) >> 16);
		}
		break;
	}
	default:
		break;
	}

	/* Boost fires at the full configured rate without any breather. */
	if (boost) {
		m = g;
		pause = 0;
	}
	w = kv_period_ns(m);
	plan.hold_ns = kv_hold_ns(w, hold_us, p->min_gap_us);
	plan.interval_ns = pause + w;
	return plan;
}

/* ---- output ----------------------------------------------------------- */

static bool kv_is_mouse_code(u16 code)
{
	return code >= KV_MOUSE_FIRST && code <= KV_MOUSE_LAST;
}

static bool kv_is_kbd_code(u16 code)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(kv_kbd_ranges); i++)
		if (code >= kv_kbd_ranges[i].first && code <= kv_kbd_ranges[i].last)
			return true;
	return false;
}

static bool kv_output_code_ok(u16 code)
{
	return kv_is_kbd_code(code) || kv_is_mouse_code(code);
}

/* Called under kv.lock; the devices live from load to unload. */
static void kv_emit(struct kv_engine *e, u16 code, int value)
{
	struct input_dev *dev = kv_is_mouse_code(code) ? e->mouse : e->kbd;

	input_event(dev, EV_KEY, code, value);
	input_sync(dev);
}

static void kv_chan_release(struct kv_engine *e, struct kv_chan *c)
{
	if (c->down) {
		kv_emit(e, c->code, 0);
		c->down = false;
	}
}

static void kv_chan_stop(struct kv_engine *e, struct kv_chan *c)
{
	c->on = false;
	kv_chan_release(e, c);
	hrtimer_try_to_cancel(&c->timer);
}

static void kv_start_timer(struct hrtimer *t, u64 at_ns)
{
	hrtimer_start(t, ns_to_ktime(at_ns), HRTIMER_MODE_ABS);
}

static void kv_tap_stop(struct kv_engine *e)
{
	if (e->tap_down) {
		kv_emit(e, e->tap_code, 0);
		e->tap_down = false;
	}
	hrtimer_try_to_cancel(&e->tap_timer);
}

static bool kv_secondary_wanted(struct kv_engine *e)
{
	return e->p.secondary_code && (e->p.dual_active || e->boost);
}

/* Presses channel `idx` now and schedules its release; under kv.lock. */
static void kv_chan_press(struct kv_engine *e, unsigned int idx, u64 now)
{
	struct kv_chan *c = &e->ch[idx];
	u16 code = idx ? e->p.secondary_code : e->p.primary_code;
	u64 late = now > c->sched_ns ? now - c->sched_ns : 0;
	struct kv_plan plan = kv_next_slot(e, now - e->run_start_ns, e->boost, idx, true);
	u64 next;

	c->code = code;
	c->down = true;
	kv_emit(e, code, 1);
	e->counts.presses[idx]++;
	if (e->t2f_pending && idx == 0) {
		u64 t2f = now > e->trigger_ns ? now - e->trigger_ns : 0;

		e->t2f_pending = false;
		e->t2f_ns = t2f;
		if (!e->t2f_min_ns || t2f < e->t2f_min_ns)
			e->t2f_min_ns = t2f;
	} else {
		e->counts.jitter_sum_ns += late;
		e->counts.jitter_samples++;
		if (late > e->max_jitter_ns)
			e->max_jitter_ns = late;
	}
	next = c->sched_ns + plan.interval_ns;
	/* A press that came too late for the next slot skips whole slots, so
	 * the channel stays on its grid, half a period off the other one.
	 */
	if (next < now + plan.hold_ns) {
		u64 skip = div64_u64(now + plan.hold_ns - next + plan.interval_ns - 1,
				     plan.interval_ns);

		e->counts.missed += skip;
		next += skip * plan.interval_ns;
	}
	c->press_at_ns = next;
	kv_start_timer(&c->timer, now + plan.hold_ns);
}

static void kv_secondary_start(struct kv_engine *e, u64 now)
{
	struct kv_chan *c = &e->ch[1];
	struct kv_plan plan;

	if (c->on)
		return;
	plan = kv_next_slot(e, now - e->run_start_ns, e->boost, 1, false);
	c->on = true;
	c->down = false;
	c->sched_ns = now + plan.interval_ns / 2;
	kv_start_timer(&c->timer, c->sched_ns);
}

static void kv_run_start(struct kv_engine *e, u64 trigger_ns)
{
	u64 now = ktime_get_ns();

	kv_tap_stop(e);
	e->active = true;
	e->run_start_ns = now;
	e->trigger_ns = trigger_ns ? trigger_ns : now;
	e->t2f_pending = true;
	e->burst[0] = 0;
	e->burst[1] = 0;
	e->ch[0].on = true;
	e->ch[0].sched_ns = now;
	kv_chan_press(e, 0, now);
	if (kv_secondary_wanted(e))
		kv_secondary_start(e, now);
}

static void kv_run_stop(struct kv_engine *e)
{
	e->active = false;
	e->t2f_pending = false;
	kv_chan_stop(e, &e->ch[0]);
	kv_chan_stop(e, &e->ch[1]);
}

static void kv_tap(struct kv_engine *e, u64 press_ns)
{
	u64 now = ktime_get_ns();

	if (e->active || e->tap_down)
		return;
	e->trigger_ns = press_ns;
	e->tap_code = e->p.primary_code;
	e->tap_down = true;
	kv_emit(e, e->tap_code, 1);
	e->counts.presses[0]++;
	e->t2f_ns = now > press_ns ? now - press_ns : 0;
	/* Timed from after the press: its time stamp is taken as it goes out,
	 * so the tap is never narrower than asked.
	 */
	kv_start_timer(&e->tap_timer, ktime_get_ns() + (u64)max_t(u32, e->p.tap_us, 1000) * 1000);
}

/* Forgets the trigger and stops everything; no key stays down. */
static void kv_quiesce(struct kv_engine *e)
{
	kv_run_stop(e);
	kv_tap_stop(e);
	e->held = false;
	e->toggled = false;
	e->arm_pending = false;
	e->boost = false;
	e->trig_dev = NULL;
	e->toggle_dev = NULL;
	hrtimer_try_to_cancel(&e->arm_timer);
}

/* The trigger is up or its device is gone: as a release, without a tap. */
static void kv_trigger_lost(struct kv_engine *e, bool toggle_off)
{
	if (e->p.mode == 0 || toggle_off) {
		kv_run_stop(e);
		e->toggled = false;
		e->toggle_dev = NULL;
	}
	e->held = false;
	e->arm_pending = false;
	e->trig_dev = NULL;
	hrtimer_try_to_cancel(&e->arm_timer);
}

/*
 * The input core keeps every device's key map up to date whoever holds a
 * grab on it, and a grab hides the events from us: a key map says what the
 * events may not have. Read without the devices' event locks: a bit that
 * changes meanwhile is read again before the next press.
 */
static bool kv_key_down_anywhere(u16 code)
{
	struct kv_handle *kh;

	list_for_each_entry(kh, &kv_handles, node)
		if (test_bit(code, kh->handle.dev->key))
			return true;
	return false;
}

/*
 * Brings the engine in line with the key maps: the emergency-stop key down
 * on any device stops everything, the trigger up on the device that pressed
 * it counts as its release. False when nothing may be pressed now. Under
 * kv.lock.
 */
static bool kv_resync(struct kv_engine *e)
{
	if (!e->armed || e->halted)
		return false;
	if (e->p.estop_code && kv_key_down_anywhere(e->p.estop_code)) {
		kv_quiesce(e);
		e->halted = true;
		return false;
	}
	if (e->held && e->trig_dev && !test_bit(e->p.trigger_code, e->trig_dev->key))
		kv_trigger_lost(e, false);
	return true;
}

/*
 * Paused: every key goes up at once and nothing is pressed, yet the trigger
 * is still followed. A toggled run ends here and stays off until the player
 * toggles again. Under kv.lock.
 */
static void kv_pause(struct kv_engine *e)
{
	kv_run_stop(e);
	kv_tap_stop(e);
	e->toggled = false;
	e->toggle_dev = NULL;
	e->arm_pending = false;
	hrtimer_try_to_cancel(&e->arm_timer);
}

/*
 * Resumed: a trigger still held (by the key map of the device that pressed
 * it) fires again in hold mode, after what is left of its arm delay.
 * Under kv.lock.
 */
static void kv_resume(struct kv_engine *e, u64 now)
{
	u64 armed_at;

	if (!kv_resync(e) || e->p.mode != 0 || !e->held || e->active)
		return;
	armed_at = e->press_ns + (u64)e->p.arm_us * 1000;
	if (e->p.arm_us && now < armed_at) {
		e->arm_pending = true;
		kv_start_timer(&e->arm_timer, armed_at);
		return;
	}
	kv_run_start(e, now);
}

static enum hrtimer_restart kv_chan_fire(struct hrtimer *t)
{
	struct kv_chan *c = container_of(t, struct kv_chan, timer);
	unsigned int idx = c == &kv.ch[1];
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;
	u64 now;

	spin_lock_irqsave(&kv.lock, flags);
	/* Restarted meanwhile from elsewhere: that start stands. */
	if (hrtimer_is_queued(t))
		goto out;
	if (!c->on || !kv.active) {
		kv_chan_release(&kv, c);
		goto out;
	}
	now = ktime_get_ns();
	if (c->down) {
		kv_chan_release(&kv, c);
		/* Late or not, the next press keeps to the channel's grid. */
		c->sched_ns = c->press_at_ns;
		hrtimer_set_expires(t, ns_to_ktime(max(now, c->sched_ns)));
	} else {
		/* A stop found in the key maps stops the channel too. */
		if (kv_resync(&kv) && c->on && kv.active)
			kv_chan_press(&kv, idx, now);
		/* kv_chan_press queued the release itself. */
		goto out;
	}
	ret = HRTIMER_RESTART;
out:
	spin_unlock_irqrestore(&kv.lock, flags);
	return ret;
}

static enum hrtimer_restart kv_arm_fire(struct hrtimer *t)
{
	unsigned long flags;

	spin_lock_irqsave(&kv.lock, flags);
	if (!hrtimer_is_queued(t) && kv.arm_pending && kv.held && !kv.active &&
	    kv_resync(&kv) && kv.arm_pending) {
		kv.arm_pending = false;
		kv_run_start(&kv, kv.press_ns);
	}
	spin_unlock_irqrestore(&kv.lock, flags);
	return HRTIMER_NORESTART;
}

static enum hrtimer_restart kv_tap_fire(struct hrtimer *t)
{
	unsigned long flags;

	spin_lock_irqsave(&kv.lock, flags);
	if (!hrtimer_is_queued(t) && kv.tap_down) {
		kv_emit(&kv, kv.tap_code, 0);
		kv.tap_down = false;
	}
	spin_unlock_irqrestore(&kv.lock, flags);
	return HRTIMER_NORESTART;
}

/* ---- trigger ---------------------------------------------------------- */

static void kv_boost_changed(struct kv_engine *e, u64 now)
{
	if (!e->active)
		return;
	if (kv_secondary_wanted(e))
		kv_secondary_start(e, now);
	else
		kv_chan_stop(e, &e->ch[1]);
}

static void kv_key(struct kv_engine *e, struct input_dev *dev, u16 code, bool pressed)
{
	const struct kv_params *p = &e->p;
	u64 now = ktime_get_ns();

	if (!e->armed)
		return;
	if (p->estop_code && code == p->estop_code) {
		if (pressed) {
			kv_quiesce(e);
			e->halted = true;
		}
		return;
	}
	if (p->boost_code && code == p->boost_code && e->boost != pressed) {
		e->boost = pressed;
		kv_boost_changed(e, now);
	}
	if (!p->trigger_code || code != p->trigger_code || e->halted)
		return;
	/*
	 * Before it disconnects the handlers of a device that goes away, the
	 * input core releases every key the device holds: from the device that
	 * holds the trigger or toggled the run on, that release is the loss of
	 * the trigger, which ends a toggled run too.
	 */
	if (!pressed && READ_ONCE(dev->going_away) &&
	    (dev == e->trig_dev || dev == e->toggle_dev)) {
		kv_trigger_lost(e, true);
		return;
	}

	if (pressed && !e->held) {
		e->trig_dev = dev;
		e->press_ns = now;
	}
	if (p->mode == 1) {
		if (pressed && !e->held) {
			e->held = true;
			/* Paused: no toggle, on or off. */
			if (e->paused)
				return;
			e->toggled = !e->toggled;
			if (e->toggled) {
				e->toggle_dev = dev;
				kv_run_start(e, now);
			} else {
				e->toggle_dev = NULL;
				kv_run_stop(e);
			}
		} else if (!pressed) {
			e->held = false;
			e->trig_dev = NULL;
		}
		return;
	}

	if (pressed && !e->held) {
		e->held = true;
		/* Paused: followed only, for the resume. */
		if (e->paused)
			return;
		if (!p->arm_us) {
			kv_run_start(e, now);
		} else {
			e->arm_pending = true;
			kv_start_timer(&e->arm_timer, now + (u64)p->arm_us * 1000);
		}
	} else if (!pressed && e->held) {
		if (e->active)
			kv_run_stop(e);
		else if (e->arm_pending)
			kv_tap(e, e->press_ns);
		e->held = false;
		e->arm_pending = false;
		e->trig_dev = NULL;
		hrtimer_try_to_cancel(&e->arm_timer);
	}
}

static void kv_input_event(struct input_handle *handle, unsigned int type,
			   unsigned int code, int value)
{
	unsigned long flags;

	if (type != EV_KEY || value == 2 || code > KEY_MAX)
		return;
	spin_lock_irqsave(&kv.lock, flags);
	kv_key(&kv, handle->dev, code, value != 0);
	spin_unlock_irqrestore(&kv.lock, flags);
}

/*
 * Our own devices, by pointer; and the program's own uinput devices (its
 * keeper's and native runs'), by name: their presses are output, never a
 * player's trigger.
 */
static bool kv_own_device(struct input_dev *dev)
{
	const char *name = dev->name ? dev->name : "";

	if (dev == kv.kbd || dev == kv.mouse)
		return true;
	return !strncmp(name, "Korvanteth", 10) || !strncmp(name, "Glimmerhold", 11);
}

/*
 * Keys a hotkey device carries: power, sleep and wake-up, the screen's and
 * the keyboard light's brightness, the display switch, the radio switches
 * and the battery key. A device with these alone is never opened.
 */
static const u16 kv_system_keys[] = {
	KEY_POWER,	     KEY_POWER2,	  KEY_SLEEP,	      KEY_WAKEUP,
	KEY_SUSPEND,	     KEY_BRIGHTNESSDOWN, KEY_BRIGHTNESSUP,   KEY_BRIGHTNESS_CYCLE,
	KEY_BRIGHTNESS_AUTO, KEY_BRIGHTNESS_MIN, KEY_BRIGHTNESS_MAX, KEY_DISPLAY_OFF,
	KEY_SWITCHVIDEOMODE, KEY_KBDILLUMTOGGLE, KEY_KBDILLUMDOWN,   KEY_KBDILLUMUP,
	KEY_BATTERY,	     KEY_BLUETOOTH,	  KEY_WLAN,	      KEY_UWB,
	KEY_WWAN,	     KEY_RFKILL,
};

/*
 * A key the program can take as its trigger, boost or stop key: any key from
 * Esc up, and the multimedia and macro keys above the buttons, but none of
 * the hotkeys above, no numbered, tablet or wheel button (BTN_0 to the gear
 * buttons) and no game pad's direction pad or extra buttons. The mouse's
 * buttons are taken before this is asked.
 */
static bool kv_trigger_key(unsigned int code)
{
	unsigned int i;

	if (code < KEY_ESC || code > KEY_MAX)
		return false;
	if ((code >= BTN_MISC && code < KEY_OK) ||
	    (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) ||
	    (code >= BTN_TRIGGER_HAPPY && code <= BTN_TRIGGER_HAPPY40))
		return false;
	for (i = 0; i < ARRAY_SIZE(kv_system_keys); i++)
		if (code == kv_system_keys[i])
			return false;
	return true;
}

/*
 * Devices that can carry a key or button the program binds: keyboards,
 * mice, macro pads and media keys. Touchpads, touch screens and tablets
 * (absolute pointers with touch or tool buttons), joysticks and game pads
 * (their buttons are none of ours, whatever keys they add) and hotkey
 * devices (nothing but power, sleep, brightness and the like) are never
 * opened, so they are neither kept awake nor watched. A mouse is opened even
 * when its many buttons run into the joystick range, as those of mice with
 * more than sixteen do.
 */
static bool kv_input_match(struct input_handler *handler, struct input_dev *dev)
{
	unsigned int code;

	if (test_bit(EV_ABS, dev->evbit) &&
	    (test_bit(BTN_TOUCH, dev->keybit) || test_bit(BTN_TOOL_FINGER, dev->keybit) ||
	     test_bit(BTN_TOOL_PEN, dev->keybit)))
		return false;
	if (find_next_bit(dev->keybit, KV_MOUSE_LAST + 1, KV_MOUSE_FIRST) <= KV_MOUSE_LAST)
		return true;
	if (find_next_bit(dev->keybit, BTN_DIGI, BTN_JOYSTICK) < BTN_DIGI)
		return false;
	for_each_set_bit(code, dev->keybit, KEY_CNT)
		if (kv_trigger_key(code))
			return true;
	return false;
}

static int kv_input_connect(struct input_handler *handler, struct input_dev *dev,
			    const struct input_device_id *id)
{
	struct kv_handle *kh;
	unsigned long flags;
	int err;

	/* Our own presses must never trigger us again. */
	if (kv_own_device(dev))
		return -ENODEV;
	kh = kzalloc(sizeof(*kh), GFP_KERNEL);
	if (!kh)
		return -ENOMEM;
	kh->handle.dev = dev;
	kh->handle.handler = handler;
	kh->handle.name = KV_NAME;
	err = input_register_handle(&kh->handle);
	if (err)
		goto err_free;
	err = input_open_device(&kh->handle);
	if (err)
		goto err_unregister;
	spin_lock_irqsave(&kv.lock, flags);
	list_add_tail(&kh->node, &kv_handles);
	spin_unlock_irqrestore(&kv.lock, flags);
	return 0;

err_unregister:
	input_unregister_handle(&kh->handle);
err_free:
	kfree(kh);
	return err;
}

static void kv_input_disconnect(struct input_handle *handle)
{
	struct kv_handle *kh = container_of(handle, struct kv_handle, handle);
	unsigned long flags;

	/* No event of this device reaches kv_input_event after the close. */
	input_close_device(handle);
	spin_lock_irqsave(&kv.lock, flags);
	list_del(&kh->node);
	/*
	 * A trigger held on a device that goes away is released with it, and
	 * a run toggled on from it ends (the input core's release of its keys
	 * has usually done both already).
	 */
	if (kv.trig_dev == handle->dev || kv.toggle_dev == handle->dev)
		kv_trigger_lost(&kv, true);
	spin_unlock_irqrestore(&kv.lock, flags);
	input_unregister_handle(handle);
	kfree(kh);
}

/*
 * Called after connect and whenever another reader's grab of the device
 * ends: whatever changed under the grab is in the device's key map.
 */
static void kv_input_start(struct input_handle *handle)
{
	unsigned long flags;

	spin_lock_irqsave(&kv.lock, flags);
	kv_resync(&kv);
	spin_unlock_irqrestore(&kv.lock, flags);
}

static const struct input_device_id kv_input_ids[] = {
	{
		.flags = INPUT_DEVICE_ID_MATCH_EVBIT,
		.evbit = { BIT_MASK(EV_KEY) },
	},
	{ },
};

static struct input_handler kv_input_handler = {
	.event = kv_input_event,
	.match = kv_input_match,
	.connect = kv_input_connect,
	.disconnect = kv_input_disconnect,
	.start = kv_input_start,
	.name = KV_NAME,
	.id_table = kv_input_ids,
};

/* ---- virtual devices -------------------------------------------------- */

static struct input_dev *kv_make_device(const char *name, u16 product, bool mouse)
{
	struct input_dev *dev = input_allocate_device();
	unsigned int i, code;

	if (!dev)
		return NULL;
	lockdep_set_class(&dev->event_lock, &kv_event_lock_key);
	dev->name = name;
	dev->phys = KV_NAME "/input0";
	dev->id.bustype = BUS_VIRTUAL;
	dev->id.vendor = 0x4B56;
	dev->id.product = product;
	dev->id.version = KV_VERSION;
	__set_bit(EV_KEY, dev->evbit);
	__set_bit(EV_SYN, dev->evbit);
	if (mouse) {
		__set_bit(EV_REL, dev->evbit);
		__set_bit(REL_X, dev->relbit);
		__set_bit(REL_Y, dev->relbit);
		for (code = KV_MOUSE_FIRST; code <= KV_MOUSE_LAST; code++)
			__set_bit(code, dev->keybit);
	} else {
		for (i = 0; i < ARRAY_SIZE(kv_kbd_ranges); i++)
			for (code = kv_kbd_ranges[i].first; code <= kv_kbd_ranges[i].last; code++)
				__set_bit(code, dev->keybit);
	}
	/*
	 * evdev gives each reader a buffer of eight times this many events.
	 * From the keys alone it would be 64 events: 16 ms at 1000 presses a
	 * second (a press and a release, each with its SYN_REPORT), so a
	 * compositor that misses one frame gets SYN_DROPPED and loses
	 * presses. 2048 events (48 KiB per reader) hold 500 ms at 1000/s and
	 * 50 ms, three frames at 60 Hz, at KV_MAX_RATE.
	 */
	dev->hint_events_per_packet = 256;
	if (input_register_device(dev)) {
		input_free_device(dev);
		return NULL;
	}
	return dev;
}

/* At load, before the input handler: it must know them to leave them out. */
static int kv_devices_create(void)
{
	kv.kbd = kv_make_device("Korvanteth-Virtual-Keyboard", 0x0001, false);
	if (!kv.kbd)
		return -ENOMEM;
	kv.mouse = kv_make_device("Korvanteth-Virtual-Mouse", 0x0002, true);
	if (!kv.mouse) {
		input_unregister_device(kv.kbd);
		kv.kbd = NULL;
		return -ENOMEM;
	}
	return 0;
}

/* Waits out every timer callback; process context only. */
static void kv_timers_sync(void)
{
	hrtimer_cancel(&kv.ch[0].timer);
	hrtimer_cancel(&kv.ch[1].timer);
	hrtimer_cancel(&kv.arm_timer);
	hrtimer_cancel(&kv.tap_timer);
}

/* ---- the node --------------------------------------------------------- */

static int kv_validate(const struct kv_params *p)
{
	if (p->rate < 1 || p->rate > KV_MAX_RATE)
		return -EINVAL;
	if (p->hold_us && p->hold_us < KV_MIN_HOLD_US)
		return -EINVAL;
	if (p->hold_us > 1000000 || p->min_gap_us > 100000 ||
	    p->arm_us > 10000000 || p->tap_us > 1000000)
		return -EINVAL;
	if (p->ramp_start_rate > KV_MAX_RATE || p->ramp_ms > 60000)
		return -EINVAL;
	if (p->fps < 30 || p->fps > 1000 || p->edges_per_frame < 1 ||
	    p->edges_per_frame > 16)
		return -EINVAL;
	if (!kv_output_code_ok(p->primary_code))
		return -EINVAL;
	if (p->secondary_code && !kv_output_code_ok(p->secondary_code))
		return -EINVAL;
	if (p->trigger_code > KEY_MAX || p->boost_code > KEY_MAX ||
	    p->estop_code > KEY_MAX)
		return -EINVAL;
	if (p->reserved0 || p->reserved1)
		return -EINVAL;
	if (p->mode > 1 || p->profile > KV_PING_WAVE || p->dual_active > 1)
		return -EINVAL;
	if (p->dual_active && !p->secondary_code)
		return -EINVAL;
	/* Either would leave a press that can never be told apart. */
	if (p->estop_code && p->estop_code == p->trigger_code)
		return -EINVAL;
	if (p->secondary_code && p->secondary_code == p->primary_code)
		return -EINVAL;
	if (p->flags & ~(KV_FLAG_ARMED | KV_FLAG_SECONDARY_MOUSE | KV_FLAG_START |
			 KV_FLAG_PAUSED))
		return -EINVAL;
	if (p->wave_burst_count < 1 || p->wave_burst_count > 12)
		return -EINVAL;
	return 0;
}

static const struct kv_params kv_defaults = {
	.rate = 60,
	.min_gap_us = 1200,
	.tap_us = 16000,
	.ramp_start_rate = 45,
	.ramp_ms = 350,
	.fps = 240,
	.edges_per_frame = 1,
	.primary_code = KEY_F,
	.trigger_code = BTN_EXTRA,
	.estop_code = KEY_PAUSE,
	.profile = KV_CLASSIC,
	.flags = KV_FLAG_ARMED | KV_FLAG_START,
	.wave_burst_count = 3,
	.wave_flush_100us = 33,
};

/* Applies a checked record; under kv.lock. */
static void kv_apply(struct kv_engine *e, const struct kv_params *np)
{
	struct kv_params old = e->p;
	bool was_paused = e->paused;
	u64 now = ktime_get_ns();
	unsigned int i;

	e->p = *np;
	e->armed = np->flags & KV_FLAG_ARMED;
	e->paused = e->armed && (np->flags & KV_FLAG_PAUSED);
	if (np->flags & KV_FLAG_START) {
		e->halted = false;
		e->t2f_min_ns = 0;
		e->t2f_ns = 0;
		e->max_jitter_ns = 0;
	}
	if (!e->armed || e->halted || old.trigger_code != np->trigger_code ||
	    old.mode != np->mode) {
		kv_quiesce(e);
		return;
	}
	/* Boost held through a rebinding would stay latched: the new key's
	 * release is the only one that could end it.
	 */
	if (old.boost_code != np->boost_code)
		e->boost = false;
	if (e->paused) {
		if (!was_paused)
			kv_pause(e);
		return;
	}
	if (was_paused) {
		kv_resume(e, now);
		return;
	}
	if (!e->active)
		return;

	/* A live change: keep the run, swap codes at the next press and pull
	 * a press in when the new period is shorter than the wait left.
	 */
	for (i = 0; i < 2; i++) {
		struct kv_chan *c = &e->ch[i];
		struct kv_plan plan;

		if (!c->on || c->down)
			continue;
		plan = kv_next_slot(e, now - e->run_start_ns, e->boost, i, false);
		if (c->sched_ns > now + plan.interval_ns) {
			c->sched_ns = now + (i ? plan.interval_ns / 2 : KV_PULL_IN_NS);
			kv_start_timer(&c->timer, c->sched_ns);
		}
	}
	if (kv_secondary_wanted(e))
		kv_secondary_start(e, now);
	else
		kv_chan_stop(e, &e->ch[1]);
}

/*
 * The first arming record claims the engine for its file; a record from any
 * other file is refused while the owner keeps it armed, unless the owner
 * paused it and the record arms: then it takes the engine over. A disarming record
 * from the owner gives the engine up, whatever its other fields hold: a stop
 * is never refused. One that does not pass the checks is not kept.
 */
static long kv_set(struct file *file, const struct kv_params *np)
{
	struct kv_client *cl = file->private_data;
	bool arming = np->flags & KV_FLAG_ARMED;
	unsigned long flags;
	int err = kv_validate(np);

	if (err && arming)
		return err;
	spin_lock_irqsave(&kv.lock, flags);
	if (kv.owner && kv.owner != file) {
		/* A paused owner (its session is away from the screen) leaves
		 * the engine to another file's arming record.
		 */
		if (!kv.paused || !arming) {
			spin_unlock_irqrestore(&kv.lock, flags);
			return -EBUSY;
		}
		kv_quiesce(&kv);
	}
	if (err) {
		kv_quiesce(&kv);
		kv.armed = false;
		kv.owner = NULL;
		spin_unlock_irqrestore(&kv.lock, flags);
		return 0;
	}
	kv_apply(&kv, np);
	kv.owner = kv.armed ? file : NULL;
	cl->last = *np;
	cl->has_last = true;
	spin_unlock_irqrestore(&kv.lock, flags);
	return 0;
}

/* The counts since this file's previous read; under kv.lock. */
static struct kv_counts kv_take_counts(struct kv_client *cl)
{
	struct kv_counts d = {
		.presses = { kv.counts.presses[0] - cl->seen.presses[0],
			     kv.counts.presses[1] - cl->seen.presses[1] },
		.jitter_sum_ns = kv.counts.jitter_sum_ns - cl->seen.jitter_sum_ns,
		.jitter_samples = kv.counts.jitter_samples - cl->seen.jitter_samples,
		.missed = kv.counts.missed - cl->seen.missed,
	};

	cl->seen = kv.counts;
	return d;
}

static long kv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct kv_client *cl = file->private_data;
	void __user *uarg = (void __user *)arg;
	unsigned long flags;

	switch (cmd) {
	case KV_IOC_SET_V2: {
		struct kv_params np;

		if (!(file->f_mode & FMODE_WRITE))
			return -EBADF;
		if (copy_from_user(&np, uarg, sizeof(np)))
			return -EFAULT;
		return kv_set(file, &np);
	}
	case KV_IOC_SET: {
		struct kv_params_v1 v1;
		struct kv_params np;

		if (!(file->f_mode & FMODE_WRITE))
			return -EBADF;
		if (copy_from_user(&v1, uarg, sizeof(v1)))
			return -EFAULT;
		if (v1.reserved)
			return -EINVAL;
		/* The rest of the record is this file's own, never another's. */
		spin_lock_irqsave(&kv.lock, flags);
		np = cl->has_last ? cl->last : kv_defaults;
		spin_unlock_irqrestore(&kv.lock, flags);
		np.rate = v1.rate;
		np.hold_us = v1.hold_us;
		np.primary_code = v1.primary_code;
		np.flags |= KV_FLAG_ARMED;
		return kv_set(file, &np);
	}
	case KV_IOC_INFO: {
		struct kv_info info = { .version = KV_VERSION };
		struct kv_counts d;

		spin_lock_irqsave(&kv.lock, flags);
		d = kv_take_counts(cl);
		info.max_jitter_ns = kv.max_jitter_ns;
		info.t2f_ns = kv.t2f_ns;
		info.t2f_min_ns = kv.t2f_min_ns;
		info.active = kv.active;
		spin_unlock_irqrestore(&kv.lock, flags);
		info.primary_presses = d.presses[0];
		info.secondary_presses = d.presses[1];
		info.jitter_sum_ns = d.jitter_sum_ns;
		info.jitter_samples = d.jitter_samples;
		info.missed = d.missed;
		if (copy_to_user(uarg, &info, sizeof(info)))
			return -EFAULT;
		return 0;
	}
	case KV_IOC_STATS: {
		struct kv_stats st;
		struct kv_counts d;

		spin_lock_irqsave(&kv.lock, flags);
		d = kv_take_counts(cl);
		st.jitter_ns = kv.max_jitter_ns;
		spin_unlock_irqrestore(&kv.lock, flags);
		st.presses = d.presses[0] + d.presses[1];
		if (copy_to_user(uarg, &st, sizeof(st)))
			return -EFAULT;
		return 0;
	}
	default:
		return -ENOTTY;
	}
}

static int kv_open(struct inode *inode, struct file *file)
{
	struct kv_client *cl = kzalloc(sizeof(*cl), GFP_KERNEL);
	unsigned long flags;

	if (!cl)
		return -ENOMEM;
	spin_lock_irqsave(&kv.lock, flags);
	cl->seen = kv.counts;
	kv.files++;
	spin_unlock_irqrestore(&kv.lock, flags);
	file->private_data = cl;
	return 0;
}

static int kv_release(struct inode *inode, struct file *file)
{
	unsigned long flags;

	spin_lock_irqsave(&kv.lock, flags);
	/* The settings of a closed file stop running with it. */
	if (kv.owner == file) {
		kv_quiesce(&kv);
		kv.armed = false;
		kv.owner = NULL;
	}
	/* Nothing of a finished session carries over to the next. */
	if (!--kv.files)
		kv.p = kv_defaults;
	spin_unlock_irqrestore(&kv.lock, flags);
	kfree(file->private_data);
	return 0;
}

static const struct file_operations kv_fops = {
	.owner = THIS_MODULE,
	.open = kv_open,
	.release = kv_release,
	.unlocked_ioctl = kv_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice kv_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = KV_NAME,
	.fops = &kv_fops,
	.mode = 0660,
};

static void kv_timer_init(struct hrtimer *t, enum hrtimer_restart (*fn)(struct hrtimer *))
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0)
	hrtimer_setup(t, fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
#else
	hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	t->function = fn;
#endif
}

static void kv_devices_destroy(void)
{
	input_unregister_device(kv.mouse);
	input_unregister_device(kv.kbd);
	kv.mouse = NULL;
	kv.kbd = NULL;
}

static int __init kv_init(void)
{
	int err;

	spin_lock_init(&kv.lock);
	kv_timer_init(&kv.ch[0].timer, kv_chan_fire);
	kv_timer_init(&kv.ch[1].timer, kv_chan_fire);
	kv_timer_init(&kv.arm_timer, kv_arm_fire);
	kv_timer_init(&kv.tap_timer, kv_tap_fire);
	kv.p = kv_defaults;

	err = kv_devices_create();
	if (err)
		return err;
	err = input_register_handler(&kv_input_handler);
	if (err)
		goto err_devices;
	err = misc_register(&kv_misc);
	if (err)
		goto err_handler;
	return 0;

err_handler:
	input_unregister_handler(&kv_input_handler);
err_devices:
	kv_devices_destroy();
	return err;
}

static void __exit kv_exit(void)
{
	unsigned long flags;

	misc_deregister(&kv_misc);
	/* No trigger event comes in after this. */
	input_unregister_handler(&kv_input_handler);
	spin_lock_irqsave(&kv.lock, flags);
	kv_quiesce(&kv);
	spin_unlock_irqrestore(&kv.lock, flags);
	kv_timers_sync();
	/* A callback that ran before the cancel may have pressed: release. */
	spin_lock_irqsave(&kv.lock, flags);
	kv_quiesce(&kv);
	spin_unlock_irqrestore(&kv.lock, flags);
	kv_timers_sync();
	kv_devices_destroy();
}

module_init(kv_init);
module_exit(kv_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Korvanteth: hrtimer-timed key presses on virtual input devices");
MODULE_VERSION("2.3");
