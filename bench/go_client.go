// The Go standard library's client for bench/compare: the same mutual-TLS GET of /version as
// bench/gnutls_floor.c (chain, host and key-purpose verification by crypto/tls's defaults), through
// net/http as a Go command-line client would do it.
// Usage: go_client HOST PORT CA.pem CLIENT.pem CLIENT-KEY.pem
package main

import (
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 6 {
		fmt.Fprintf(os.Stderr, "usage: %s HOST PORT CA CERT KEY\n", os.Args[0])
		os.Exit(2)
	}
	caPEM, err := os.ReadFile(os.Args[3])
	if err != nil {
		fail(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		fail(fmt.Errorf("%s: no certificate", os.Args[3]))
	}
	pair, err := tls.LoadX509KeyPair(os.Args[4], os.Args[5])
	if err != nil {
		fail(err)
	}
	client := &http.Client{Transport: &http.Transport{
		TLSClientConfig: &tls.Config{RootCAs: pool, Certificates: []tls.Certificate{pair}},
	}}
	request, err := http.NewRequest("GET", "https://"+net.JoinHostPort(os.Args[1], os.Args[2])+"/version", nil)
	if err != nil {
		fail(err)
	}
	request.Header.Set("Content-Type", "application/json")
	// It reads to the end of the answer; a server that would keep the connection open closes it.
	request.Close = true
	response, err := client.Do(request)
	if err != nil {
		fail(err)
	}
	defer response.Body.Close()
	if _, err := io.Copy(os.Stdout, response.Body); err != nil {
		fail(err)
	}
}
