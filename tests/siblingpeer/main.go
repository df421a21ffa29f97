// zq-sibling-peer: a stand-in for the sibling MySQL metrics agent in the
// link tests. It speaks the link's record stream with Go's own
// encoding/gob, so the agent's writer and reader are checked against an
// independent implementation rather than against themselves.
//
// Listen mode (-socket): accepts connections on a unix stream socket; on
// each it sends the records of -records (JSON lines) and decodes the
// agent's query samples, appending each as a JSON line to -samples.
// Connection events go to -events ("accept N", "end N <reason>").
// -garbage sends bytes that are no record stream instead of the records;
// -close-after N closes a connection after N samples.
//
// Dump mode (-dump FILE): writes the records of -records as one gob stream
// into FILE and exits (fixtures and fuzz seeds).
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
)

// MetricAgentData is the record this peer sends.
type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// QuerySample is the record the agent sends, with its field names.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// sampleLine is how a decoded sample is reported: the text in hex, so any
// bytes survive JSON.
type sampleLine struct {
	Conn            int
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	TextHex         string
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	HasPlan         bool
	FailedRules     int
	HasExplainError bool
	ConnectionId    string
	Internal        int
	TextEmptyReason string
}

type appender struct {
	mu sync.Mutex
	f  *os.File
}

func openAppender(path string) *appender {
	if path == "" {
		return &appender{}
	}
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
	if err != nil {
		fmt.Fprintln(os.Stderr, "open", path, err)
		os.Exit(2)
	}
	return &appender{f: f}
}

func (a *appender) line(s string) {
	if a.f == nil {
		return
	}
	a.mu.Lock()
	defer a.mu.Unlock()
	a.f.WriteString(s + "\n")
	a.f.Sync()
}

func readRecords(path string) []MetricAgentData {
	if path == "" {
		return nil
	}
	f, err := os.Open(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, "open", path, err)
		os.Exit(2)
	}
	defer f.Close()
	var out []MetricAgentData
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<16), 1<<24)
	for sc.Scan() {
		if len(sc.Bytes()) == 0 {
			continue
		}
		var r MetricAgentData
		if err := json.Unmarshal(sc.Bytes(), &r); err != nil {
			fmt.Fprintln(os.Stderr, "bad record", err)
			os.Exit(2)
		}
		out = append(out, r)
	}
	return out
}

func serve(id int, c net.Conn, records []MetricAgentData, garbage bool, closeAfter int, samples, events *appender) {
	defer c.Close()
	events.line(fmt.Sprintf("accept %d", id))
	if garbage {
		// A count far beyond any message, then noise.
		c.Write([]byte{0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3})
	} else {
		enc := gob.NewEncoder(c)
		for _, r := range records {
			if err := enc.Encode(&r); err != nil {
				events.line(fmt.Sprintf("end %d encode %v", id, err))
				return
			}
		}
	}
	dec := gob.NewDecoder(c)
	n := 0
	for closeAfter == 0 || n < closeAfter {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			if err == io.EOF {
				events.line(fmt.Sprintf("end %d EOF", id))
			} else {
				events.line(fmt.Sprintf("end %d decode %v", id, err))
			}
			return
		}
		n++
		line, _ := json.Marshal(sampleLine{
			Conn: id, Query: s.Query, Database: s.Database, User: s.User, Origin: s.Origin,
			ApplicationName: s.ApplicationName, Host: s.Host, Ts: s.Ts, Latency: s.Latency,
			TextHex: hex.EncodeToString(s.Text), Truncated: s.Truncated, SampleError: s.SampleError,
			SampleWarnings: s.SampleWarnings, HasPlan: s.Plan != nil, FailedRules: len(s.FailedRules),
			HasExplainError: s.ExplainError != nil, ConnectionId: s.ConnectionId,
			Internal: len(s.Internal), TextEmptyReason: s.TextEmptyReason,
		})
		samples.line(string(line))
	}
	events.line(fmt.Sprintf("end %d closed", id))
}

func main() {
	socket := flag.String("socket", "", "unix socket to listen on")
	recordsPath := flag.String("records", "", "records to send, JSON lines")
	samplesPath := flag.String("samples", "", "decoded samples are appended here")
	eventsPath := flag.String("events", "", "connection events are appended here")
	garbage := flag.Bool("garbage", false, "send bytes that are no record stream")
	closeAfter := flag.Int("close-after", 0, "close a connection after this many samples")
	dump := flag.String("dump", "", "write the records as one stream into this file and exit")
	flag.Parse()

	records := readRecords(*recordsPath)
	if *dump != "" {
		f, err := os.Create(*dump)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		enc := gob.NewEncoder(f)
		for _, r := range records {
			if err := enc.Encode(&r); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(2)
			}
		}
		f.Close()
		return
	}

	os.Remove(*socket)
	l, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	samples := openAppender(*samplesPath)
	events := openAppender(*eventsPath)
	events.line("listening")
	for id := 1; ; id++ {
		c, err := l.Accept()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		go serve(id, c, records, *garbage, *closeAfter, samples, events)
	}
}
