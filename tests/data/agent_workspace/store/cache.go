// Package store keeps the dashboard's recent query results: a bounded cache
// with per-entry lifetimes, least recently used entries out first, loads
// shared by every caller waiting on one key, a janitor that sweeps expired
// entries, an HTTP view for operators, metrics, and a snapshot file that
// lets a restarted server start warm.
package store

import (
	"bufio"
	"container/list"
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"hash/crc32"
	"io"
	"net/http"
	"net/url"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

var (
	ErrTooLarge      = errors.New("store: entry larger than the cache")
	ErrBadSnapshot   = errors.New("store: snapshot is damaged")
	ErrClosed        = errors.New("store: cache is closed")
	ErrNotFound      = errors.New("store: no such key")
	snapshotMagic    = [4]byte{'Q', 'C', 'S', '1'}
	maxSnapshotEntry = 64 << 20
)

// Options bound the cache: its total size in bytes, the number of entries,
// and the lifetime an entry gets when Put names none.
type Options struct {
	MaxBytes   int64
	MaxEntries int
	DefaultTTL time.Duration
	Now        func() time.Time
	// OnEvict, when set, hears of every entry evicted to make room (not of
	// expired or deleted ones), outside the cache's lock.
	OnEvict func(key string, value []byte)
}

type entry struct {
	key     string
	value   []byte
	expires time.Time
	hits    int64
}

// Cache is safe for use by many goroutines.
type Cache struct {
	mu      sync.Mutex
	opts    Options
	items   map[string]*list.Element
	order   *list.List
	bytes   int64
	closed  bool
	evicted int64
	expired int64
	hits    int64
	misses  int64
	loads   int64
	failed  int64
	calls   map[string]*call
	stop    chan struct{}
	done    chan struct{}
}

// call is one load in flight; the callers that want the same key wait on
// done and share its outcome.
type call struct {
	done  chan struct{}
	value []byte
	err   error
}

// Stats is a copy of the cache's counters.
type Stats struct {
	Entries int
	Bytes   int64
	Evicted int64
	Expired int64
	Hits    int64
	Misses  int64
	Loads   int64
	Failed  int64
}

// KeyInfo describes one entry without its value.
type KeyInfo struct {
	Key     string    `json:"key"`
	Size    int       `json:"size"`
	Expires time.Time `json:"expires"`
	Hits    int64     `json:"hits"`
}

func New(opts Options) (*Cache, error) {
	if opts.MaxBytes <= 0 {
		return nil, fmt.Errorf("store: MaxBytes must be positive, got %d", opts.MaxBytes)
	}
	if opts.MaxEntries <= 0 {
		opts.MaxEntries = 1 << 20
	}
	if opts.DefaultTTL <= 0 {
		opts.DefaultTTL = 10 * time.Minute
	}
	if opts.Now == nil {
		opts.Now = time.Now
	}
	return &Cache{
		opts:  opts,
		items: make(map[string]*list.Element),
		order: list.New(),
		calls: make(map[string]*call),
	}, nil
}

func entrySize(key string, value []byte) int64 {
	return int64(len(key)) + int64(len(value)) + 64
}

// Put stores value under key for ttl (the default lifetime when ttl is 0),
// evicting the least recently used entries until everything fits.
func (c *Cache) Put(key string, value []byte, ttl time.Duration) error {
	size := entrySize(key, value)
	if size > c.opts.MaxBytes {
		return fmt.Errorf("%w: %d bytes for %q", ErrTooLarge, size, key)
	}
	if ttl <= 0 {
		ttl = c.opts.DefaultTTL
	}
	copied := make([]byte, len(value))
	copy(copied, value)
	c.mu.Lock()
	if c.closed {
		c.mu.Unlock()
		return ErrClosed
	}
	now := c.opts.Now()
	if element, ok := c.items[key]; ok {
		old := element.Value.(*entry)
		c.bytes -= entrySize(old.key, old.value)
		old.value = copied
		old.expires = now.Add(ttl)
		c.bytes += size
		c.order.MoveToFront(element)
	} else {
		element := c.order.PushFront(&entry{key: key, value: copied, expires: now.Add(ttl)})
		c.items[key] = element
		c.bytes += size
	}
	var victims []*entry
	for c.bytes > c.opts.MaxBytes || len(c.items) > c.opts.MaxEntries {
		last := c.order.Back()
		if last == nil {
			break
		}
		victim := last.Value.(*entry)
		if victim.key == key && c.order.Len() == 1 {
			break
		}
		c.removeElement(last)
		c.evicted++
		victims = append(victims, victim)
	}
	onEvict := c.opts.OnEvict
	c.mu.Unlock()
	// The callback runs unlocked: it may well call back into the cache.
	if onEvict != nil {
		for _, victim := range victims {
			onEvict(victim.key, victim.value)
		}
	}
	return nil
}

// Get returns a copy of the value and true, or nil and false when the key is
// absent or its lifetime has run out (the entry is dropped then).
func (c *Cache) Get(key string) ([]byte, bool) {
	c.mu.Lock()
	defer c.mu.Unlock()
	element, ok := c.items[key]
	if !ok {
		c.misses++
		return nil, false
	}
	found := element.Value.(*entry)
	if !c.opts.Now().Before(found.expires) {
		c.removeElement(element)
		c.expired++
		c.misses++
		return nil, false
	}
	found.hits++
	c.hits++
	c.order.MoveToFront(element)
	out := make([]byte, len(found.value))
	copy(out, found.value)
	return out, true
}

func (c *Cache) removeElement(element *list.Element) {
	found := element.Value.(*entry)
	c.order.Remove(element)
	delete(c.items, found.key)
	c.bytes -= entrySize(found.key, found.value)
}

// Sweep drops every expired entry and reports how many went.
func (c *Cache) Sweep() int {
	c.mu.Lock()
	defer c.mu.Unlock()
	now := c.opts.Now()
	removed := 0
	for element := c.order.Back(); element != nil; {
		previous := element.Prev()
		if !now.Before(element.Value.(*entry).expires) {
			c.removeElement(element)
			removed++
		}
		element = previous
	}
	c.expired += int64(removed)
	return removed
}

func (c *Cache) Stats() Stats {
	c.mu.Lock()
	defer c.mu.Unlock()
	return Stats{
		Entries: len(c.items),
		Bytes:   c.bytes,
		Evicted: c.evicted,
		Expired: c.expired,
		Hits:    c.hits,
		Misses:  c.misses,
		Loads:   c.loads,
		Failed:  c.failed,
	}
}

// GetOrLoad returns the value under key, or loads, stores and returns it.
// Callers of a key being loaded wait for that load instead of starting their
// own, so an expired popular entry costs one query, not one per request.
func (c *Cache) GetOrLoad(ctx context.Context, key string, ttl time.Duration, load func(context.Context) ([]byte, error)) ([]byte, error) {
	if value, ok := c.Get(key); ok {
		return value, nil
	}
	c.mu.Lock()
	if c.closed {
		c.mu.Unlock()
		return nil, ErrClosed
	}
	if pending, ok := c.calls[key]; ok {
		c.mu.Unlock()
		select {
		case <-pending.done:
		case <-ctx.Done():
			return nil, ctx.Err()
		}
		if pending.err != nil {
			return nil, pending.err
		}
		out := make([]byte, len(pending.value))
		copy(out, pending.value)
		return out, nil
	}
	pending := &call{done: make(chan struct{})}
	c.calls[key] = pending
	c.loads++
	c.mu.Unlock()

	func() {
		defer func() {
			if recovered := recover(); recovered != nil {
				pending.err = fmt.Errorf("store: load of %q panicked: %v", key, recovered)
			}
		}()
		pending.value, pending.err = load(ctx)
	}()
	if pending.err == nil {
		if err := c.Put(key, pending.value, ttl); err != nil && !errors.Is(err, ErrTooLarge) && !errors.Is(err, ErrClosed) {
			pending.err = err
		}
	}

	c.mu.Lock()
	delete(c.calls, key)
	if pending.err != nil {
		c.failed++
	}
	c.mu.Unlock()
	close(pending.done)
	if pending.err != nil {
		return nil, pending.err
	}
	out := make([]byte, len(pending.value))
	copy(out, pending.value)
	return out, nil
}

// Delete drops key and reports whether it was there.
func (c *Cache) Delete(key string) bool {
	c.mu.Lock()
	defer c.mu.Unlock()
	element, ok := c.items[key]
	if ok {
		c.removeElement(element)
	}
	return ok
}

// DeletePrefix drops every key that starts with prefix (all of a tenant's
// results when its data changes) and reports how many went.
func (c *Cache) DeletePrefix(prefix string) int {
	c.mu.Lock()
	defer c.mu.Unlock()
	removed := 0
	for element := c.order.Front(); element != nil; {
		following := element.Next()
		if strings.HasPrefix(element.Value.(*entry).key, prefix) {
			c.removeElement(element)
			removed++
		}
		element = following
	}
	return removed
}

// Scan lists up to limit live keys under prefix in key order, after the key
// `after`, and the `after` of the next page ("" on the last page).
func (c *Cache) Scan(prefix, after string, limit int) ([]KeyInfo, string) {
	if limit <= 0 || limit > 1000 {
		limit = 1000
	}
	c.mu.Lock()
	now := c.opts.Now()
	var infos []KeyInfo
	for key, element := range c.items {
		if !strings.HasPrefix(key, prefix) || key <= after {
			continue
		}
		found := element.Value.(*entry)
		if !now.Before(found.expires) {
			continue
		}
		infos = append(infos, KeyInfo{Key: key, Size: len(found.value), Expires: found.expires, Hits: found.hits})
	}
	c.mu.Unlock()

	sort.Slice(infos, func(i, j int) bool { return infos[i].Key < infos[j].Key })
	if len(infos) <= limit {
		return infos, ""
	}
	page := infos[:limit]
	return page, page[len(page)-1].Key
}

// Resize changes the bounds of a running cache, evicting at once what no
// longer fits, and reports how many entries went.
func (c *Cache) Resize(maxBytes int64, maxEntries int) (int, error) {
	if maxBytes <= 0 {
		return 0, fmt.Errorf("store: MaxBytes must be positive, got %d", maxBytes)
	}
	if maxEntries <= 0 {
		maxEntries = 1 << 20
	}
	c.mu.Lock()
	if c.closed {
		c.mu.Unlock()
		return 0, ErrClosed
	}
	c.opts.MaxBytes = maxBytes
	c.opts.MaxEntries = maxEntries
	var victims []*entry
	for c.bytes > c.opts.MaxBytes || len(c.items) > c.opts.MaxEntries {
		last := c.order.Back()
		if last == nil {
			break
		}
		victims = append(victims, last.Value.(*entry))
		c.removeElement(last)
		c.evicted++
	}
	onEvict := c.opts.OnEvict
	c.mu.Unlock()
	if onEvict != nil {
		for _, victim := range victims {
			onEvict(victim.key, victim.value)
		}
	}
	return len(victims), nil
}

// TopKeys lists the n live entries read most often, the most read first and
// ties in key order, for the operators' page.
func (c *Cache) TopKeys(n int) []KeyInfo {
	if n <= 0 {
		return nil
	}
	c.mu.Lock()
	now := c.opts.Now()
	infos := make([]KeyInfo, 0, len(c.items))
	for key, element := range c.items {
		found := element.Value.(*entry)
		if now.Before(found.expires) {
			infos = append(infos, KeyInfo{Key: key, Size: len(found.value), Expires: found.expires, Hits: found.hits})
		}
	}
	c.mu.Unlock()
	sort.Slice(infos, func(i, j int) bool {
		if infos[i].Hits != infos[j].Hits {
			return infos[i].Hits > infos[j].Hits
		}
		return infos[i].Key < infos[j].Key
	})
	if len(infos) > n {
		infos = infos[:n]
	}
	return infos
}

// StartJanitor sweeps expired entries every interval until Close, writing a
// snapshot after each sweep that removed any; a failed write goes to report
// and the janitor goes on, since a full disk should not stop the cache.
func (c *Cache) StartJanitor(interval time.Duration, snapshotPath string, report func(error)) error {
	if interval <= 0 {
		return fmt.Errorf("store: janitor interval must be positive, got %s", interval)
	}
	c.mu.Lock()
	if c.closed {
		c.mu.Unlock()
		return ErrClosed
	}
	if c.stop != nil {
		c.mu.Unlock()
		return errors.New("store: the janitor is running already")
	}
	stop := make(chan struct{})
	done := make(chan struct{})
	c.stop, c.done = stop, done
	c.mu.Unlock()

	go func() {
		defer close(done)
		ticker := time.NewTicker(interval)
		defer ticker.Stop()
		for {
			select {
			case <-stop:
				return
			case <-ticker.C:
			}
			if c.Sweep() == 0 || snapshotPath == "" {
				continue
			}
			if err := c.WriteSnapshot(snapshotPath); err != nil && report != nil {
				report(err)
			}
		}
	}()
	return nil
}

// Close stops the janitor, waits for it and refuses further writes. Loads
// already running finish; their results are not stored.
func (c *Cache) Close() error {
	c.mu.Lock()
	if c.closed {
		c.mu.Unlock()
		return ErrClosed
	}
	c.closed = true
	stop, done := c.stop, c.done
	c.stop, c.done = nil, nil
	c.mu.Unlock()
	if stop != nil {
		close(stop)
		<-done
	}
	return nil
}

// Warm loads the keys not cached yet, up to parallel at once, for a server
// started without a snapshot, and reports the keys that failed.
func (c *Cache) Warm(ctx context.Context, keys []string, ttl time.Duration, parallel int, load func(context.Context, string) ([]byte, error)) map[string]error {
	if parallel <= 0 {
		parallel = 4
	}
	seen := make(map[string]bool, len(keys))
	todo := make(chan string)
	var mu sync.Mutex
	failures := make(map[string]error)
	var workers sync.WaitGroup
	for i := 0; i < parallel; i++ {
		workers.Add(1)
		go func() {
			defer workers.Done()
			for key := range todo {
				_, err := c.GetOrLoad(ctx, key, ttl, func(ctx context.Context) ([]byte, error) {
					return load(ctx, key)
				})
				if err != nil {
					mu.Lock()
					failures[key] = err
					mu.Unlock()
				}
			}
		}()
	}
feed:
	for _, key := range keys {
		if seen[key] {
			continue
		}
		seen[key] = true
		c.mu.Lock()
		_, cached := c.items[key]
		c.mu.Unlock()
		if cached {
			continue
		}
		select {
		case todo <- key:
		case <-ctx.Done():
			break feed
		}
	}
	close(todo)
	workers.Wait()
	if err := ctx.Err(); err != nil {
		for _, key := range keys {
			if _, failed := failures[key]; !failed && !c.contains(key) {
				failures[key] = err
			}
		}
	}
	return failures
}

func (c *Cache) contains(key string) bool {
	c.mu.Lock()
	defer c.mu.Unlock()
	_, ok := c.items[key]
	return ok
}

// ExportJSON writes the live entries as JSON lines, least recently used
// first, for moving a warm cache between hosts of different versions.
func (c *Cache) ExportJSON(w io.Writer) (int, error) {
	type line struct {
		Key   string  `json:"key"`
		TTL   float64 `json:"ttl_seconds"`
		Value []byte  `json:"value"`
		Hits  int64   `json:"hits,omitempty"`
	}
	c.mu.Lock()
	now := c.opts.Now()
	lines := make([]line, 0, len(c.items))
	for element := c.order.Back(); element != nil; element = element.Prev() {
		found := element.Value.(*entry)
		left := found.expires.Sub(now)
		if left <= 0 {
			continue
		}
		value := make([]byte, len(found.value))
		copy(value, found.value)
		lines = append(lines, line{Key: found.key, TTL: left.Seconds(), Value: value, Hits: found.hits})
	}
	c.mu.Unlock()

	buffered := bufio.NewWriter(w)
	encoder := json.NewEncoder(buffered)
	for written, item := range lines {
		if err := encoder.Encode(item); err != nil {
			return written, fmt.Errorf("store: export %q: %w", item.Key, err)
		}
	}
	if err := buffered.Flush(); err != nil {
		return 0, err
	}
	return len(lines), nil
}

// WriteSnapshot writes the live entries, most recently used last, to path
// through a temporary file in the same folder, so a crash mid-write leaves
// the previous snapshot whole.
func (c *Cache) WriteSnapshot(path string) error {
	c.mu.Lock()
	now := c.opts.Now()
	type saved struct {
		key     string
		value   []byte
		expires int64
	}
	var entries []saved
	for element := c.order.Back(); element != nil; element = element.Prev() {
		found := element.Value.(*entry)
		if !now.Before(found.expires) {
			continue
		}
		entries = append(entries, saved{found.key, found.value, found.expires.UnixNano()})
	}
	c.mu.Unlock()

	temporary, err := os.CreateTemp(filepath.Dir(path), ".snapshot-*")
	if err != nil {
		return fmt.Errorf("store: create snapshot: %w", err)
	}
	defer os.Remove(temporary.Name())
	writer := bufio.NewWriter(temporary)
	checksum := crc32.NewIEEE()
	out := io.MultiWriter(writer, checksum)
	if _, err := out.Write(snapshotMagic[:]); err != nil {
		temporary.Close()
		return err
	}
	var header [8]byte
	binary.LittleEndian.PutUint64(header[:], uint64(len(entries)))
	if _, err := out.Write(header[:]); err != nil {
		temporary.Close()
		return err
	}
	for _, item := range entries {
		var lengths [20]byte
		binary.LittleEndian.PutUint32(lengths[0:4], uint32(len(item.key)))
		binary.LittleEndian.PutUint64(lengths[4:12], uint64(len(item.value)))
		binary.LittleEndian.PutUint64(lengths[12:20], uint64(item.expires))
		if _, err := out.Write(lengths[:]); err != nil {
			temporary.Close()
			return err
		}
		if _, err := io.WriteString(out, item.key); err != nil {
			temporary.Close()
			return err
		}
		if _, err := out.Write(item.value); err != nil {
			temporary.Close()
			return err
		}
	}
	var sum [4]byte
	binary.LittleEndian.PutUint32(sum[:], checksum.Sum32())
	if _, err := writer.Write(sum[:]); err != nil {
		temporary.Close()
		return err
	}
	if err := writer.Flush(); err != nil {
		temporary.Close()
		return err
	}
	if err := temporary.Sync(); err != nil {
		temporary.Close()
		return err
	}
	if err := temporary.Close(); err != nil {
		return err
	}
	return os.Rename(temporary.Name(), path)
}

// LoadSnapshot reads a snapshot written by WriteSnapshot and puts back every
// entry that has not expired yet. A damaged file loads nothing.
func (c *Cache) LoadSnapshot(path string) (int, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return 0, err
	}
	if len(data) < 16 || string(data[:4]) != string(snapshotMagic[:]) {
		return 0, ErrBadSnapshot
	}
	body, trailer := data[:len(data)-4], data[len(data)-4:]
	if crc32.ChecksumIEEE(body) != binary.LittleEndian.Uint32(trailer) {
		return 0, ErrBadSnapshot
	}
	count := binary.LittleEndian.Uint64(body[4:12])
	offset := 12
	type loaded struct {
		key     string
		value   []byte
		expires time.Time
	}
	var entries []loaded
	for i := uint64(0); i < count; i++ {
		if offset+20 > len(body) {
			return 0, ErrBadSnapshot
		}
		keyLength := int(binary.LittleEndian.Uint32(body[offset : offset+4]))
		valueLength := binary.LittleEndian.Uint64(body[offset+4 : offset+12])
		expires := int64(binary.LittleEndian.Uint64(body[offset+12 : offset+20]))
		offset += 20
		if valueLength > uint64(maxSnapshotEntry) || offset+keyLength+int(valueLength) > len(body) {
			return 0, ErrBadSnapshot
		}
		key := string(body[offset : offset+keyLength])
		offset += keyLength
		value := body[offset : offset+int(valueLength)]
		offset += int(valueLength)
		entries = append(entries, loaded{key, value, time.Unix(0, expires)})
	}
	if offset != len(body) {
		return 0, ErrBadSnapshot
	}
	now := c.opts.Now()
	restored := 0
	for _, item := range entries {
		ttl := item.expires.Sub(now)
		if ttl <= 0 {
			continue
		}
		if err := c.Put(item.key, item.value, ttl); err != nil {
			if errors.Is(err, ErrTooLarge) {
				continue
			}
			return restored, err
		}
		restored++
	}
	return restored, nil
}

// ParseOptions reads "key=value" lines (max_bytes, max_entries, default_ttl)
// with "#" comments; sizes take a K, M or G suffix and lifetimes Go's
// duration form.
func ParseOptions(text string) (Options, error) {
	var opts Options
	seen := map[string]int{}
	for number, line := range strings.Split(text, "\n") {
		line = strings.TrimSpace(line)
		if hash := strings.IndexByte(line, '#'); hash >= 0 {
			line = strings.TrimSpace(line[:hash])
		}
		if line == "" {
			continue
		}
		equals := strings.IndexByte(line, '=')
		if equals <= 0 {
			return opts, fmt.Errorf("store: line %d: expected key=value", number+1)
		}
		key := strings.TrimSpace(line[:equals])
		value := strings.TrimSpace(line[equals+1:])
		if first, again := seen[key]; again {
			return opts, fmt.Errorf("store: line %d: %s already set on line %d", number+1, key, first)
		}
		seen[key] = number + 1
		switch key {
		case "max_bytes":
			multiplier := int64(1)
			switch {
			case strings.HasSuffix(value, "K"):
				multiplier, value = 1<<10, strings.TrimSuffix(value, "K")
			case strings.HasSuffix(value, "M"):
				multiplier, value = 1<<20, strings.TrimSuffix(value, "M")
			case strings.HasSuffix(value, "G"):
				multiplier, value = 1<<30, strings.TrimSuffix(value, "G")
			}
			parsed, err := strconv.ParseInt(value, 10, 64)
			if err != nil || parsed <= 0 {
				return opts, fmt.Errorf("store: line %d: bad max_bytes %q", number+1, value)
			}
			opts.MaxBytes = parsed * multiplier
		case "max_entries":
			parsed, err := strconv.Atoi(value)
			if err != nil || parsed <= 0 {
				return opts, fmt.Errorf("store: line %d: bad max_entries %q", number+1, value)
			}
			opts.MaxEntries = parsed
		case "default_ttl":
			parsed, err := time.ParseDuration(value)
			if err != nil || parsed <= 0 {
				return opts, fmt.Errorf("store: line %d: bad default_ttl %q", number+1, value)
			}
			opts.DefaultTTL = parsed
		default:
			known := []string{"default_ttl", "max_bytes", "max_entries"}
			sort.Strings(known)
			return opts, fmt.Errorf("store: line %d: unknown key %q (known: %s)", number+1, key, strings.Join(known, ", "))
		}
	}
	return opts, nil
}

// WriteMetrics writes the counters in the Prometheus text format, each
// metric with its help and type lines, under the name prefix given (e.g.
// "dashboard_query_cache").
func (c *Cache) WriteMetrics(w io.Writer, prefix string) error {
	stats := c.Stats()
	c.mu.Lock()
	maxBytes, maxEntries := c.opts.MaxBytes, c.opts.MaxEntries
	inflight := len(c.calls)
	c.mu.Unlock()
	type metric struct {
		name  string
		kind  string
		help  string
		value float64
	}
	metrics := []metric{
		{"entries", "gauge", "Entries in the cache.", float64(stats.Entries)},
		{"bytes", "gauge", "Bytes the entries take, keys and bookkeeping included.", float64(stats.Bytes)},
		{"max_bytes", "gauge", "The byte bound.", float64(maxBytes)},
		{"max_entries", "gauge", "The entry bound.", float64(maxEntries)},
		{"loads_in_flight", "gauge", "Loads running now.", float64(inflight)},
		{"hits_total", "counter", "Reads that found a live entry.", float64(stats.Hits)},
		{"misses_total", "counter", "Reads that found none.", float64(stats.Misses)},
		{"evictions_total", "counter", "Entries evicted to make room.", float64(stats.Evicted)},
		{"expirations_total", "counter", "Entries dropped when their lifetime ran out.", float64(stats.Expired)},
		{"loads_total", "counter", "Loads started by GetOrLoad.", float64(stats.Loads)},
		{"load_failures_total", "counter", "Loads that returned an error.", float64(stats.Failed)},
	}
	buffered := bufio.NewWriter(w)
	for _, m := range metrics {
		name := prefix + "_" + m.name
		if _, err := fmt.Fprintf(buffered, "# HELP %s %s\n# TYPE %s %s\n", name, m.help, name, m.kind); err != nil {
			return err
		}
		if _, err := fmt.Fprintf(buffered, "%s %s\n", name, strconv.FormatFloat(m.value, 'g', -1, 64)); err != nil {
			return err
		}
	}
	ratio := 0.0
	if reads := stats.Hits + stats.Misses; reads > 0 {
		ratio = float64(stats.Hits) / float64(reads)
	}
	name := prefix + "_hit_ratio"
	if _, err := fmt.Fprintf(buffered, "# HELP %s Hits over reads since start.\n# TYPE %s gauge\n%s %s\n",
		name, name, name, strconv.FormatFloat(ratio, 'f', 4, 64)); err != nil {
		return err
	}
	return buffered.Flush()
}

// Handler serves the operators' view of the cache under its mount point:
//
//	GET    /keys?prefix=P&after=K&limit=N   a page of keys (JSON)
//	GET    /keys/{key}                       the value
//	PUT    /keys/{key}?ttl=5m                store the body (at most maxBody bytes)
//	DELETE /keys/{key}                       drop one key
//	DELETE /keys?prefix=P                    drop every key under P (P not empty)
//	GET    /top?n=N                          the keys read most
//	GET    /metrics                          the counters
//
// Keys are path-escaped. The caller puts authentication in front of it: it
// can read and change every entry.
func (c *Cache) Handler(maxBody int64) http.Handler {
	writeJSON := func(w http.ResponseWriter, status int, value interface{}) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(status)
		encoder := json.NewEncoder(w)
		encoder.SetIndent("", "  ")
		_ = encoder.Encode(value)
	}
	fail := func(w http.ResponseWriter, status int, message string) {
		writeJSON(w, status, map[string]string{"error": message})
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		query := r.URL.Query()
		switch {
		case r.URL.Path == "/metrics" && r.Method == http.MethodGet:
			w.Header().Set("Content-Type", "text/plain; version=0.0.4")
			_ = c.WriteMetrics(w, "dashboard_query_cache")
		case r.URL.Path == "/top" && r.Method == http.MethodGet:
			n, err := strconv.Atoi(query.Get("n"))
			if err != nil || n <= 0 || n > 1000 {
				n = 20
			}
			writeJSON(w, http.StatusOK, c.TopKeys(n))
		case r.URL.Path == "/keys" && r.Method == http.MethodGet:
			limit, err := strconv.Atoi(query.Get("limit"))
			if err != nil {
				limit = 100
			}
			page, next := c.Scan(query.Get("prefix"), query.Get("after"), limit)
			writeJSON(w, http.StatusOK, map[string]interface{}{"keys": page, "next": next})
		case r.URL.Path == "/keys" && r.Method == http.MethodDelete:
			prefix := query.Get("prefix")
			if prefix == "" {
				fail(w, http.StatusBadRequest, "a prefix is required: dropping every key takes a restart")
				return
			}
			writeJSON(w, http.StatusOK, map[string]int{"deleted": c.DeletePrefix(prefix)})
		case strings.HasPrefix(r.URL.Path, "/keys/"):
			key, err := url.PathUnescape(strings.TrimPrefix(r.URL.EscapedPath(), "/keys/"))
			if err != nil || key == "" {
				fail(w, http.StatusBadRequest, "a bad key")
				return
			}
			switch r.Method {
			case http.MethodGet, http.MethodHead:
				value, ok := c.Get(key)
				if !ok {
					fail(w, http.StatusNotFound, ErrNotFound.Error())
					return
				}
				w.Header().Set("Content-Type", "application/octet-stream")
				w.Header().Set("Content-Length", strconv.Itoa(len(value)))
				if r.Method == http.MethodGet {
					_, _ = w.Write(value)
				}
			case http.MethodPut:
				ttl := time.Duration(0)
				if text := query.Get("ttl"); text != "" {
					if ttl, err = time.ParseDuration(text); err != nil || ttl <= 0 {
						fail(w, http.StatusBadRequest, "a bad ttl")
						return
					}
				}
				body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxBody))
				if err != nil {
					fail(w, http.StatusRequestEntityTooLarge, "the value is larger than the handler takes")
					return
				}
				if err := c.Put(key, body, ttl); err != nil {
					status := http.StatusInternalServerError
					if errors.Is(err, ErrTooLarge) {
						status = http.StatusRequestEntityTooLarge
					} else if errors.Is(err, ErrClosed) {
						status = http.StatusServiceUnavailable
					}
					fail(w, status, err.Error())
					return
				}
				w.WriteHeader(http.StatusNoContent)
			case http.MethodDelete:
				if !c.Delete(key) {
					fail(w, http.StatusNotFound, ErrNotFound.Error())
					return
				}
				w.WriteHeader(http.StatusNoContent)
			default:
				w.Header().Set("Allow", "GET, HEAD, PUT, DELETE")
				fail(w, http.StatusMethodNotAllowed, "method not allowed")
			}
		default:
			fail(w, http.StatusNotFound, "no such resource")
		}
	})
}

// SnapshotInfo sums up a snapshot file without loading it.
type SnapshotInfo struct {
	Entries int
	Bytes   int64
	Live    int
	Oldest  time.Time
	Newest  time.Time
}

// InspectSnapshot checks a snapshot and reports what it holds without
// loading it, in one pass under the bounds LoadSnapshot keeps.
func InspectSnapshot(path string, now time.Time) (SnapshotInfo, error) {
	var info SnapshotInfo
	file, err := os.Open(path)
	if err != nil {
		return info, err
	}
	defer file.Close()
	stat, err := file.Stat()
	if err != nil {
		return info, err
	}
	size := stat.Size()
	if size < 16 {
		return info, ErrBadSnapshot
	}
	checksum := crc32.NewIEEE()
	reader := io.TeeReader(bufio.NewReader(io.LimitReader(file, size-4)), checksum)
	var header [12]byte
	if _, err := io.ReadFull(reader, header[:]); err != nil {
		return info, ErrBadSnapshot
	}
	if string(header[:4]) != string(snapshotMagic[:]) {
		return info, ErrBadSnapshot
	}
	count := binary.LittleEndian.Uint64(header[4:12])
	if count > uint64(size)/20 {
		return info, ErrBadSnapshot
	}
	for i := uint64(0); i < count; i++ {
		var lengths [20]byte
		if _, err := io.ReadFull(reader, lengths[:]); err != nil {
			return info, ErrBadSnapshot
		}
		keyLength := int64(binary.LittleEndian.Uint32(lengths[0:4]))
		valueLength := binary.LittleEndian.Uint64(lengths[4:12])
		expires := time.Unix(0, int64(binary.LittleEndian.Uint64(lengths[12:20])))
		if valueLength > uint64(maxSnapshotEntry) {
			return info, ErrBadSnapshot
		}
		if _, err := io.CopyN(io.Discard, reader, keyLength+int64(valueLength)); err != nil {
			return info, ErrBadSnapshot
		}
		info.Entries++
		info.Bytes += keyLength + int64(valueLength)
		if now.Before(expires) {
			info.Live++
		}
		if info.Oldest.IsZero() || expires.Before(info.Oldest) {
			info.Oldest = expires
		}
		if expires.After(info.Newest) {
			info.Newest = expires
		}
	}
	if n, _ := io.Copy(io.Discard, reader); n != 0 {
		return info, ErrBadSnapshot
	}
	var trailer [4]byte
	if _, err := io.ReadFull(file, trailer[:]); err != nil {
		return info, ErrBadSnapshot
	}
	if checksum.Sum32() != binary.LittleEndian.Uint32(trailer[:]) {
		return info, ErrBadSnapshot
	}
	return info, nil
}
