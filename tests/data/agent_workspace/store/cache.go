// Package store keeps the dashboard's recent query results: a bounded cache
// with per-entry lifetimes, least recently used entries out first, and a
// snapshot file that lets a restarted server start warm.
package store

import (
	"bufio"
	"container/list"
	"encoding/binary"
	"errors"
	"fmt"
	"hash/crc32"
	"io"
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
}

// Stats is a copy of the cache's counters.
type Stats struct {
	Entries int
	Bytes   int64
	Evicted int64
	Expired int64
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
	return &Cache{opts: opts, items: make(map[string]*list.Element), order: list.New()}, nil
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
	defer c.mu.Unlock()
	if c.closed {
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
		return nil, false
	}
	found := element.Value.(*entry)
	if !c.opts.Now().Before(found.expires) {
		c.removeElement(element)
		c.expired++
		return nil, false
	}
	found.hits++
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
	return Stats{Entries: len(c.items), Bytes: c.bytes, Evicted: c.evicted, Expired: c.expired}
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
