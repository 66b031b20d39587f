"""zenvora.data"""
