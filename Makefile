# The two set-up commands of the README.
.PHONY: test demo

test:
	./scripts/test.sh default

demo:
	./scripts/demo.sh
